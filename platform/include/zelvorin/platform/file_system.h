// Whole-file reads and writes, files published at a path in one rename,
// folders and existence tests on the local file system. Paths are used as
// given: relative ones resolve against the process's working folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::platform {

// The whole content of the file at `path`, byte for byte.
// Errors: the operating-system error of the failing call.
[[nodiscard]] Result<std::string> read_file_bytes(const std::string& path);

// The whole content of the file at `path`, which must be valid UTF-8 (a
// byte-order mark is kept as part of the text). Errors: the operating-system
// error, or the message "stream did not contain valid UTF-8".
[[nodiscard]] Result<std::string> read_file_text(const std::string& path);

// Creates the folder `path` and every missing parent, each with `mode` less
// the umask; folders that already exist keep their mode. A folder that already
// exists is success; anything else in the way (a plain file) is the
// operating-system error of the failing call, such as EEXIST or ENOTDIR.
[[nodiscard]] Status create_dir_all(const std::string& path, mode_t mode = 0777);

// A descriptor that several holders share; the last of them closes it.
using SharedFd = std::shared_ptr<const UniqueFd>;

// What open_folder does on its way.
struct FolderWalk {
  // Without a value a missing folder is an error (ENOENT); with one, missing
  // folders are made with exactly this mode, whatever the umask.
  std::optional<mode_t> create_mode;
  // Shown every folder on the way as the walk holds it (fstat of its
  // descriptor, so exactly the folder that the walk goes on from), and every
  // symbolic link found in a folder's place (not followed), together with
  // the path text up to and including that component. An error from it ends
  // the walk at once, unchanged, before anything below is opened or made.
  // Empty: everything passes.
  std::function<Status(std::string_view folder, const struct stat& entry)> check;
  // Shown the folder the walk starts from, as the walk holds it, with "."
  // for the working folder or "/"; an error from it ends the walk at once,
  // unchanged, before anything is opened or made. Empty: not judged.
  std::function<Status(std::string_view folder, const struct stat& entry)> check_start;
};

// Opens the folder `path` one component at a time, each relative to the one
// before with O_PATH | O_DIRECTORY | O_NOFOLLOW, from the working folder or,
// for an absolute path, from "/" (shown to `check_start`, not to `check`). No
// symbolic link is followed on the way, and the descriptor returned stays the
// folder that `check` accepted last, whatever is renamed or replaced at the
// path afterwards. The empty path and components that are empty or "." name
// the folder already reached.
// Errors: the error of `check`, unchanged; otherwise the operating-system
// error of the failing call, among them ENOTDIR for a file or a symbolic link
// in a folder's place and ENOENT for a missing folder that is not made.
[[nodiscard]] Result<UniqueFd> open_folder(std::string_view path, const FolderWalk& walk = {});

// A file being written that has no name at the path it is meant for until
// it is published there in one atomic rename. The rename replaces whatever
// entry stood at that path without opening it (a file, a symbolic link, a
// FIFO, a socket or a device node) but fails for a folder, so until then an
// earlier file at the path stays whole, and a reader of the path sees the
// earlier file or the whole new one.
//
// It is an unnamed file (O_TMPFILE) in the folder of the path, where the file
// system has unnamed files and /proc/self/fd can give it a name; elsewhere a
// named temporary file "<name>.tmp-XXXXXX" beside the path, created
// exclusively without following a symbolic link. The name is cut so that the
// temporary name fits where the path's name does. Either way the file has
// mode 0600 whatever the umask, so other accounts cannot open it.
//
// The file belongs to one folder, held open by descriptor from its creation
// to its publication, so both take place in the same folder even when the
// folder is renamed, or replaced at its path, in between.
//
// Dropped unpublished, the file goes away. A process that dies leaves nothing
// of an unnamed file; a named one stays behind, and so does the temporary
// name under which an unnamed file is linked in for an instant before the
// rename (a link cannot replace an entry) if the process dies right then.
//
// None of this keeps out the account's own processes: they can open an
// unnamed file too, through /proc/<pid>/fd/<n>, and a named one by its name.
class UnpublishedFile {
 public:
  // Creates the file for `path`, whose folder must exist; that folder is
  // opened as the path names it, symbolic links followed.
  // Errors: the operating-system error of the failing call.
  [[nodiscard]] static Result<UnpublishedFile> create(const std::string& path);
  // The same, always as a named temporary file.
  [[nodiscard]] static Result<UnpublishedFile> create_named(const std::string& path);
  // Creates the file in the open folder `folder`, to be published there as
  // `name`, a single path component.
  [[nodiscard]] static Result<UnpublishedFile> create_in(SharedFd folder, std::string name);
  // The same, always as a named temporary file.
  [[nodiscard]] static Result<UnpublishedFile> create_named_in(SharedFd folder, std::string name);

  UnpublishedFile(UnpublishedFile&& other) noexcept;
  UnpublishedFile& operator=(UnpublishedFile&&) = delete;
  UnpublishedFile(const UnpublishedFile&) = delete;
  UnpublishedFile& operator=(const UnpublishedFile&) = delete;
  // Removes a named temporary file that was not published.
  ~UnpublishedFile();

  // The descriptor, open for writing until close(), also once published.
  int fd() const { return fd_.get(); }

  // Renames the file onto its name in its folder. Requires: the descriptor is
  // open and the file not yet published.
  // Errors: the operating-system error of the link or the rename (EISDIR for
  // a folder at the path); the file stays unpublished then.
  [[nodiscard]] Status publish();

  // Closes the descriptor (UniqueFd::close).
  [[nodiscard]] Status close() { return fd_.close(); }

 private:
  UnpublishedFile(SharedFd folder, std::string name, UniqueFd fd, std::string temporary);

  SharedFd folder_;
  std::string name_;
  UniqueFd fd_;
  // The named temporary file's name in the folder until it is published or
  // removed; empty for an unnamed file.
  std::string temporary_;
};

// Replaces the file at `path` with `bytes` so that a reader sees either the
// old or the new complete file, never a mix: the bytes go to an
// UnpublishedFile for `path`, which is flushed to disk and published; the
// folder is flushed as well. A write that fails or is interrupted leaves no
// file of its own behind, except a named temporary file "<name>.tmp-XXXXXX"
// when the process dies at the wrong moment. After a successful write,
// temporary files of that name pattern left beside `path` by interrupted
// writes are removed; writers of one file are not expected to run at once,
// and if they do, one may fail.
// A file created here gets mode 0600 whatever the umask, since the callers
// store private material. No folder is created.
// Errors: the operating-system error of the failing call, without context.
[[nodiscard]] Status replace_file(const std::string& path, std::string_view bytes);

// The same through a named temporary file, the way that replace_file takes
// where the file system has no unnamed files or /proc/self/fd cannot be used.
// The temporary file is removed on any failure, but a process that dies
// during the write leaves it behind.
[[nodiscard]] Status replace_file_through_named_temporary(const std::string& path,
                                                          std::string_view bytes);

// Opens the file `name` in the open folder `folder` (a descriptor, or
// AT_FDCWD) for reading, only when it is a regular file: what stands at the
// name is looked at before it is opened, so a FIFO, a socket or a device put
// there is never opened (short of a swap in between by the account itself),
// and a symbolic link is not followed. It is opened without blocking and must
// still be a regular file once open. `opened`, when given, receives the
// metadata of the file opened.
// Errors: the operating-system error of the look-up or the open; for a
// symbolic link ELOOP, for a folder EISDIR, for anything else that is not a
// regular file the message "not a regular file".
[[nodiscard]] Result<UniqueFd> open_regular_file_at(int folder, const std::string& name,
                                                    struct stat* opened = nullptr);

// True when the metadata of `path` can be read (symbolic links followed), so
// a folder passes as well as a file.
bool path_exists(const std::string& path);

// The absolute path of the running executable, which must still name the
// very file that runs. Errors: the operating-system error; "the running
// program's file was removed or replaced: {path}" once the file has been
// removed from that path or another put in its place.
[[nodiscard]] Result<std::string> current_exe_path();

// Writes all of `bytes` to the descriptor `fd`, continuing after partial
// writes and interrupted calls. Errors: the operating-system error.
[[nodiscard]] Status write_all_to_fd(int fd, std::string_view bytes);
// The same for `pieces` one after the other, gathered into as few system
// calls as the system allows (writev).
[[nodiscard]] Status write_all_to_fd(int fd, std::span<const std::string_view> pieces);

}  // namespace zelvorin::platform
