#include "zelvorin/platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "zelvorin/platform/text.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::platform {
namespace {

std::string parent_folder(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names the folder a/b.
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last component of `path`, the name that a file at `path` has in its
// folder.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The folder that a file at `path` goes in, opened as the path names it
// (symbolic links followed), for the path-based forms.
Result<SharedFd> open_folder_of(const std::string& path) {
  UniqueFd fd(::open(parent_folder(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ChainedError::last_os_error());
  return std::make_shared<const UniqueFd>(std::move(fd));
}

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The error for a name that stands for something else than a regular file,
// in the system's own terms where it has them.
ChainedError not_a_regular_file(mode_t mode) {
  if (S_ISDIR(mode)) return ChainedError::os(EISDIR);
  if (S_ISLNK(mode)) return ChainedError::os(ELOOP);  // What O_NOFOLLOW gives.
  return ChainedError::message("not a regular file");
}

// Flushes the folder entry of a rename, so the new name survives a crash.
[[nodiscard]] Status sync_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ChainedError::last_os_error());
  // EINVAL: the file system cannot sync folders; the rename itself is done.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(ChainedError::last_os_error());
  return fd.close();
}

// Temporary names are the target's name, cut to fit, then ".tmp-" and six
// letters or digits, the form mkostemp gives.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The start of the temporary names for `path`: its folder part, then as much
// of its name as leaves room for the infix and the suffix within NAME_MAX, so
// that any name the file system takes for the target fits as a temporary
// name too.
std::string temporary_prefix(const std::string& path) {
  const std::size_t name_start = path.rfind('/') + 1;  // 0 when there is no "/".
  const std::size_t room = NAME_MAX - kTemporaryInfix.size() - kTemporarySuffixLength;
  const std::size_t name_length = std::min(path.size() - name_start, room);
  return path.substr(0, name_start + name_length) + std::string(kTemporaryInfix);
}

std::string random_temporary_name(const std::string& path) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
    // Uniqueness is settled by the exclusive creation or link, not by the
    // draw, so a weaker one will do.
    static std::atomic<std::uint64_t> counter = 0;
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter++;
  }
  std::string name = temporary_prefix(path);
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) {
    name += kNameCharacters[bits % kNameCharacters.size()];
    bits /= kNameCharacters.size();
  }
  return name;
}

// Runs `attempt` with fresh temporary names for `path` until one is free:
// `attempt` gives -1 with errno set on failure, and only EEXIST (the name is
// taken) costs another draw.
template <class Attempt>
[[nodiscard]] Result<std::string> with_free_temporary_name(const std::string& path,
                                                           Attempt attempt) {
  for (int tries = 0;; ++tries) {
    std::string name = random_temporary_name(path);
    if (attempt(name) == 0) return name;
    if (errno != EEXIST || tries == 100) return fail(ChainedError::last_os_error());
  }
}

// The path under which the file open as `fd` can be linked in, when /proc is
// there to give it one: the entry must lead to that very file.
std::optional<std::string> descriptor_path(int fd) {
  std::string entry = "/proc/self/fd/" + std::to_string(fd);
  struct stat own;
  struct stat through_proc;
  if (::fstat(fd, &own) != 0 || ::stat(entry.c_str(), &through_proc) != 0 ||
      own.st_dev != through_proc.st_dev || own.st_ino != through_proc.st_ino) {
    return std::nullopt;
  }
  return entry;
}

// Writes the bytes and flushes them to disk.
[[nodiscard]] Status write_and_flush(int fd, std::string_view bytes) {
  if (Status written = write_all_to_fd(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return fail(ChainedError::last_os_error());
  return {};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes the temporary files that interrupted writes of `path` left in
// `folder`. Best effort: the new file is in place by now, so a leftover that
// cannot be removed fails nothing.
void remove_leftover_temporaries(const std::string& folder, const std::string& path) {
  const std::string path_prefix = temporary_prefix(path);
  const std::size_t name_start = path.rfind('/') + 1;
  const std::string prefix = path_prefix.substr(name_start);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kTemporarySuffixLength && name.starts_with(prefix) &&
        name.find_first_not_of(kNameCharacters, prefix.size()) == std::string_view::npos) {
      ::unlink((path.substr(0, name_start) + std::string(name)).c_str());
    }
  }
}

// Writes the whole file, publishes it over `path` and flushes the folder.
// Leftovers of earlier interrupted writes go once the new file is in place.
[[nodiscard]] Status write_and_publish(UnpublishedFile file, const std::string& path,
                                       std::string_view bytes) {
  if (Status written = write_and_flush(file.fd(), bytes); !written) return written;
  if (Status published = file.publish(); !published) return published;
  if (Status closed = file.close(); !closed) return closed;
  const std::string folder = parent_folder(path);
  remove_leftover_temporaries(folder, path);
  return sync_folder(folder);
}

// Gives the folder just made as `name` in `parent` exactly `mode`, which the
// umask may have narrowed. A folder that has it already is left alone, so the
// common case needs no /proc (which fchmodat uses not to follow a link).
[[nodiscard]] Status set_exact_mode(int parent, const char* name, mode_t mode) {
  struct stat info;
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(ChainedError::last_os_error());
  }
  if ((info.st_mode & 07777) == mode) return {};
  if (::fchmodat(parent, name, mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(ChainedError::last_os_error());
  }
  return {};
}

// Opens `name` in `parent` for open_folder, making it when it is missing and
// the walk makes folders, and shows it to the walk's check as `shown`.
[[nodiscard]] Result<UniqueFd> open_component(int parent, const std::string& name,
                                              std::string_view shown, const FolderWalk& walk) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd folder(::openat(parent, name.c_str(), kFlags));
  if (folder.get() < 0 && errno == ENOENT && walk.create_mode) {
    if (::mkdirat(parent, name.c_str(), *walk.create_mode) == 0) {
      if (Status exact = set_exact_mode(parent, name.c_str(), *walk.create_mode); !exact) {
        return fail(std::move(exact.error()));
      }
    } else if (errno != EEXIST) {  // EEXIST: made meanwhile by someone else.
      return fail(ChainedError::last_os_error());
    }
    folder.reset(::openat(parent, name.c_str(), kFlags));
  }
  struct stat entry;
  if (folder.get() < 0) {
    const int error = errno;
    // A symbolic link in a folder's place fails the open as a file would; the
    // check may have a word of its own for it.
    if (walk.check && ::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(entry.st_mode)) {
      if (Status checked = walk.check(shown, entry); !checked) {
        return fail(std::move(checked.error()));
      }
    }
    return fail(ChainedError::os(error));
  }
  if (walk.check) {
    if (::fstat(folder.get(), &entry) != 0) return fail(ChainedError::last_os_error());
    if (Status checked = walk.check(shown, entry); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  return folder;
}

}  // namespace

Status write_all_to_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(ChainedError::last_os_error());
    }
    // A zero-byte write would make this loop spin forever.
    if (written == 0) return fail(ChainedError::message("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status write_all_to_fd(int fd, std::span<const std::string_view> pieces) {
  constexpr std::size_t kMaxVectors = 16;
  while (!pieces.empty()) {
    std::array<iovec, kMaxVectors> vectors;
    const std::size_t count = std::min(pieces.size(), vectors.size());
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
      wanted += pieces[i].size();
    }
    const ssize_t written = ::writev(fd, vectors.data(), static_cast<int>(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(ChainedError::last_os_error());
    }
    // A zero-byte write would make this loop spin forever.
    if (written == 0 && wanted > 0) {
      return fail(ChainedError::message("failed to write whole buffer"));
    }
    std::size_t done = static_cast<std::size_t>(written);
    for (std::size_t i = 0; i < count && done >= pieces.front().size(); ++i) {
      done -= pieces.front().size();
      pieces = pieces.subspan(1);
    }
    // A partial write stopped inside the first piece left: its rest goes on
    // its own.
    if (done > 0) {
      if (Status rest = write_all_to_fd(fd, pieces.front().substr(done)); !rest) return rest;
      pieces = pieces.subspan(1);
    }
  }
  return {};
}

Result<std::string> read_file_bytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ChainedError::last_os_error());
  std::string content;
  struct stat info;
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ChainedError::last_os_error());
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Result<std::string> read_file_text(const std::string& path) {
  Result<std::string> content = read_file_bytes(path);
  if (content && !is_valid_utf8(*content)) {
    return fail(ChainedError::message("stream did not contain valid UTF-8"));
  }
  return content;
}

Status create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return {};  // The working folder, which exists.
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const std::string parent = parent_folder(path);
    if (parent != path) {
      if (Status above = create_dir_all(parent, mode); !above) return above;
      if (::mkdir(path.c_str(), mode) == 0) return {};
      error = errno;
    }
  }
  // EEXIST is success only for a folder; another process may also have made
  // it between the calls above.
  if (is_directory(path)) return {};
  return fail(ChainedError::os(error));
}

Result<UniqueFd> open_folder(std::string_view path, const FolderWalk& walk) {
  const char* start_folder = path.starts_with('/') ? "/" : ".";
  UniqueFd folder(::open(start_folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(ChainedError::last_os_error());
  if (walk.check_start) {
    struct stat entry;
    if (::fstat(folder.get(), &entry) != 0) return fail(ChainedError::last_os_error());
    if (Status checked = walk.check_start(start_folder, entry); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string name(path.substr(start, end - start));
    start = end + 1;
    if (name.empty() || name == ".") continue;
    Result<UniqueFd> next = open_component(folder.get(), name, path.substr(0, end), walk);
    if (!next) return fail(std::move(next.error()));
    folder = std::move(*next);
  }
  return folder;
}

Result<UnpublishedFile> UnpublishedFile::create(const std::string& path) {
  Result<SharedFd> folder = open_folder_of(path);
  if (!folder) return fail(std::move(folder.error()));
  return create_in(std::move(*folder), name_of(path));
}

Result<UnpublishedFile> UnpublishedFile::create_named(const std::string& path) {
  Result<SharedFd> folder = open_folder_of(path);
  if (!folder) return fail(std::move(folder.error()));
  return create_named_in(std::move(*folder), name_of(path));
}

Result<UnpublishedFile> UnpublishedFile::create_in(SharedFd folder, std::string name) {
  // A file without a name in the target's folder: it is never seen at a
  // path, and a write that is interrupted, even by SIGKILL, leaves nothing
  // behind.
  UniqueFd fd(::openat(folder->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // EOPNOTSUPP: the file system has no unnamed files; EISDIR or EINVAL: the
    // kernel does not know O_TMPFILE.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return create_named_in(std::move(folder), std::move(name));
    }
    return fail(ChainedError::last_os_error());
  }
  // Publishing links the file in through its entry in /proc; without a usable
  // one (no /proc mounted, or something else in its place) it would fail only
  // once the whole file is written, so that is settled here.
  if (!descriptor_path(fd.get())) return create_named_in(std::move(folder), std::move(name));
  if (::fchmod(fd.get(), 0600) != 0) return fail(ChainedError::last_os_error());
  return UnpublishedFile(std::move(folder), std::move(name), std::move(fd), std::string());
}

Result<UnpublishedFile> UnpublishedFile::create_named_in(SharedFd folder, std::string name) {
  UniqueFd fd;
  // O_EXCL creates a new file or fails; it never opens what stands at the
  // name, a symbolic link included.
  Result<std::string> temporary = with_free_temporary_name(name, [&](const std::string& temp) {
    fd.reset(::openat(folder->get(), temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.get() < 0 ? -1 : 0;
  });
  if (!temporary) return fail(std::move(temporary.error()));
  UnpublishedFile file(std::move(folder), std::move(name), std::move(fd), std::move(*temporary));
  // The creation asks for 0600 but the umask could take bits away; set it
  // exactly.
  if (::fchmod(file.fd(), 0600) != 0) return fail(ChainedError::last_os_error());
  return file;
}

UnpublishedFile::UnpublishedFile(SharedFd folder, std::string name, UniqueFd fd,
                                 std::string temporary)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      fd_(std::move(fd)),
      temporary_(std::move(temporary)) {}

UnpublishedFile::UnpublishedFile(UnpublishedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      temporary_(std::exchange(other.temporary_, std::string())) {}

UnpublishedFile::~UnpublishedFile() {
  if (!temporary_.empty()) ::unlinkat(folder_->get(), temporary_.c_str(), 0);
}

Status UnpublishedFile::publish() {
  const int folder = folder_->get();
  if (temporary_.empty()) {
    // linkat with AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the
    // descriptor's entry in /proc needs nothing. A link cannot replace an
    // entry, so the file gets a temporary name first, which the rename then
    // moves over the name.
    const std::optional<std::string> entry = descriptor_path(fd_.get());
    if (!entry) return fail(ChainedError::os(ENOENT));
    Result<std::string> linked = with_free_temporary_name(name_, [&](const std::string& temp) {
      return ::linkat(AT_FDCWD, entry->c_str(), folder, temp.c_str(), AT_SYMLINK_FOLLOW);
    });
    if (!linked) return fail(std::move(linked.error()));
    if (::renameat(folder, linked->c_str(), folder, name_.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(folder, linked->c_str(), 0);
      return fail(ChainedError::os(error));
    }
    return {};
  }
  if (::renameat(folder, temporary_.c_str(), folder, name_.c_str()) != 0) {
    return fail(ChainedError::last_os_error());
  }
  temporary_.clear();
  return {};
}

Status replace_file(const std::string& path, std::string_view bytes) {
  Result<UnpublishedFile> file = UnpublishedFile::create(path);
  if (!file) return fail(std::move(file.error()));
  return write_and_publish(std::move(*file), path, bytes);
}

Status replace_file_through_named_temporary(const std::string& path, std::string_view bytes) {
  Result<UnpublishedFile> file = UnpublishedFile::create_named(path);
  if (!file) return fail(std::move(file.error()));
  return write_and_publish(std::move(*file), path, bytes);
}

Result<UniqueFd> open_regular_file_at(int folder, const std::string& name, struct stat* opened) {
  // O_NOFOLLOW: a symbolic link put there since the look is not followed;
  // O_NONBLOCK: nor is a FIFO waited on.
  struct stat info;
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(ChainedError::last_os_error());
  }
  if (!S_ISREG(info.st_mode)) return fail(not_a_regular_file(info.st_mode));
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(ChainedError::last_os_error());
  if (::fstat(file.get(), &info) != 0) return fail(ChainedError::last_os_error());
  if (!S_ISREG(info.st_mode)) return fail(not_a_regular_file(info.st_mode));
  if (opened != nullptr) *opened = info;
  return file;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> current_exe_path() {
  constexpr char kExe[] = "/proc/self/exe";
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(kExe, buffer.data(), buffer.size());
    if (length < 0) return fail(ChainedError::last_os_error());
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // Once the program's file has been removed or replaced (a reinstall, a
  // package upgrade), the kernel's text names the old file with " (deleted)"
  // appended, and the name it stood under, if any, leads to another program.
  // Neither names the file that runs, so there is no path to give.
  struct stat running;
  struct stat named;
  if (::stat(kExe, &running) != 0) return fail(ChainedError::last_os_error());
  if (::stat(buffer.c_str(), &named) != 0 || named.st_dev != running.st_dev ||
      named.st_ino != running.st_ino) {
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string_view installed =
        std::string_view(buffer).ends_with(kDeleted)
            ? std::string_view(buffer).substr(0, buffer.size() - kDeleted.size())
            : std::string_view(buffer);
    return fail(ChainedError::message("the running program's file was removed or replaced: " +
                                      std::string(installed)));
  }
  return buffer;
}

}  // namespace zelvorin::platform
