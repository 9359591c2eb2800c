#include "zelvorin/platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "zelvorin/platform/text.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::platform {
namespace {

// Removes a temporary file unless the caller has moved it into place.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard() {
    if (!released_) ::unlink(path_.c_str());
  }
  void release() { released_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool released_ = false;
};

std::string parent_folder(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names the folder a/b.
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Flushes the folder entry of a rename, so the new name survives a crash.
[[nodiscard]] Status sync_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ChainedError::last_os_error());
  // EINVAL: the file system cannot sync folders; the rename itself is done.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(ChainedError::last_os_error());
  return fd.close();
}

// Temporary names are "<path>.tmp-" and six letters or digits, the form
// mkostemp gives.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_temporary_name(const std::string& path) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
    // Uniqueness is settled by the exclusive link, not by the draw, so a
    // weaker one will do.
    static std::atomic<std::uint64_t> counter = 0;
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter++;
  }
  std::string name = path + std::string(kTemporaryInfix);
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) {
    name += kNameCharacters[bits % kNameCharacters.size()];
    bits /= kNameCharacters.size();
  }
  return name;
}

// Gives the private mode, writes the bytes and flushes them to disk.
[[nodiscard]] Status write_private_file(int fd, std::string_view bytes) {
  // The creation asks for 0600 but the umask could take bits away; set it
  // exactly.
  if (::fchmod(fd, 0600) != 0) return fail(ChainedError::last_os_error());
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
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = base + std::string(kTemporaryInfix);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kTemporarySuffixLength && name.starts_with(prefix) &&
        name.find_first_not_of(kNameCharacters, prefix.size()) == std::string_view::npos) {
      ::unlink((path + std::string(name.substr(base.size()))).c_str());
    }
  }
}

// Closes the whole file that `temporary` names, renames it over `path` and
// flushes `folder`, the folder of both. Leftovers of earlier interrupted
// writes go once the new file is in place.
[[nodiscard]] Status move_into_place(UniqueFd fd, TemporaryFileGuard& temporary,
                                     const std::string& path, const std::string& folder) {
  if (Status closed = fd.close(); !closed) return closed;
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    return fail(ChainedError::last_os_error());
  }
  temporary.release();
  remove_leftover_temporaries(folder, path);
  return sync_folder(folder);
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

Status create_dir_all(const std::string& path) {
  if (path.empty()) return {};  // The working folder, which exists.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const std::string parent = parent_folder(path);
    if (parent != path) {
      if (Status made = create_dir_all(parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      error = errno;
    }
  }
  // EEXIST is success only for a folder; another process may also have made
  // it between the calls above.
  if (is_directory(path)) return {};
  return fail(ChainedError::os(error));
}

Status replace_file(const std::string& path, std::string_view bytes) {
  // The bytes go to a file without a name in the target's folder, so a write
  // that is interrupted, even by SIGKILL, leaves nothing behind. Only once
  // the file is whole and on disk does it get a temporary name, which is
  // renamed over `path` at once.
  const std::string folder = parent_folder(path);
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // EOPNOTSUPP: the file system has no unnamed files; EISDIR or EINVAL: the
    // kernel does not know O_TMPFILE.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return replace_file_through_named_temporary(path, bytes);
    }
    return fail(ChainedError::last_os_error());
  }
  if (Status written = write_private_file(fd.get(), bytes); !written) return written;

  // linkat with AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the descriptor's
  // entry in /proc needs nothing. The link fails rather than replace a file
  // of the same name, so a name taken meanwhile only costs another draw.
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd.get());
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = random_temporary_name(path);
    if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      break;
    }
    if (errno != EEXIST || attempt == 100) return fail(ChainedError::last_os_error());
  }
  TemporaryFileGuard guard(temporary);
  return move_into_place(std::move(fd), guard, path, folder);
}

Status replace_file_through_named_temporary(const std::string& path, std::string_view bytes) {
  std::string temporary = path + std::string(kTemporaryInfix) + "XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(ChainedError::last_os_error());
  TemporaryFileGuard guard(temporary);
  if (Status written = write_private_file(fd.get(), bytes); !written) return written;
  return move_into_place(std::move(fd), guard, path, parent_folder(path));
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> current_exe_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return fail(ChainedError::last_os_error());
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace zelvorin::platform
