// Whole-file reads and writes, folders and existence tests on the local file
// system. Paths are used as given: relative ones resolve against the
// process's working folder.
#pragma once

#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::platform {

// The whole content of the file at `path`, byte for byte.
// Errors: the operating-system error of the failing call.
[[nodiscard]] Result<std::string> read_file_bytes(const std::string& path);

// The whole content of the file at `path`, which must be valid UTF-8 (a
// byte-order mark is kept as part of the text). Errors: the operating-system
// error, or the message "stream did not contain valid UTF-8".
[[nodiscard]] Result<std::string> read_file_text(const std::string& path);

// Creates the folder `path` and every missing parent. A folder that already
// exists is success; anything else in the way (a plain file) is the
// operating-system error of the failing call, such as EEXIST or ENOTDIR.
[[nodiscard]] Status create_dir_all(const std::string& path);

// Replaces the file at `path` with `bytes` so that a reader sees either the
// old or the new complete file, never a mix: the bytes go to an unnamed file
// in the folder of `path` (O_TMPFILE), which is flushed to disk, linked in
// under a temporary name "<path>.tmp-XXXXXX" and renamed over `path` at once;
// the folder is flushed as well. A write that fails or is interrupted leaves
// no file of its own behind, except when the process dies between the link
// and the rename. After a successful write, temporary files of that name
// pattern left beside `path` by interrupted writes are removed; writers of
// one file are not expected to run at once, and if they do, one may fail.
// A file created here gets mode 0600 whatever the umask, since the callers
// store private material. No folder is created.
// Errors: the operating-system error of the failing call, without context.
[[nodiscard]] Status replace_file(const std::string& path, std::string_view bytes);

// The same through a named temporary file "<path>.tmp-XXXXXX", for file
// systems without unnamed files: replace_file takes this way when O_TMPFILE
// is refused. The temporary file is removed on any failure, but a process
// that dies during the write leaves it behind.
[[nodiscard]] Status replace_file_through_named_temporary(const std::string& path,
                                                          std::string_view bytes);

// True when the metadata of `path` can be read (symbolic links followed), so
// a folder passes as well as a file.
bool path_exists(const std::string& path);

// The absolute path of the running executable.
[[nodiscard]] Result<std::string> current_exe_path();

// Writes all of `bytes` to the descriptor `fd`, continuing after partial
// writes and interrupted calls. Errors: the operating-system error.
[[nodiscard]] Status write_all_to_fd(int fd, std::string_view bytes);

}  // namespace zelvorin::platform
