#include "zelvorin/platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  std::string temporary = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(ChainedError::last_os_error());
  TemporaryFileGuard guard(temporary);
  // mkostemp asks for 0600 but the umask could take bits away; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return fail(ChainedError::last_os_error());
  if (Status written = write_all_to_fd(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return fail(ChainedError::last_os_error());
  if (Status closed = fd.close(); !closed) return closed;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(ChainedError::last_os_error());
  guard.release();
  return sync_folder(parent_folder(path));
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
