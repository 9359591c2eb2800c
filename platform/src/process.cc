#include "zelvorin/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zelvorin::platform {
namespace {

// Owns one of posix_spawn's settings objects: made by `Init`, undone by
// `Destroy` if it was made.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSettings {
 public:
  SpawnSettings() : error_(Init(&value_)) {}
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (error_ == 0) Destroy(&value_);
  }
  explicit operator bool() const { return error_ == 0; }
  int error() const { return error_; }
  T* get() { return &value_; }

 private:
  T value_;
  int error_;
};

using SpawnFileActions = SpawnSettings<posix_spawn_file_actions_t, &::posix_spawn_file_actions_init,
                                       &::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSettings<posix_spawnattr_t, &::posix_spawnattr_init, &::posix_spawnattr_destroy>;

}  // namespace

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // This process ignores SIGPIPE (a closed standard output must not kill the
  // logger) and its threads may block signals; an ignored disposition and the
  // mask survive exec, so the child gets the defaults back.
  SpawnAttributes attributes;
  if (!attributes) return fail(ChainedError::os(attributes.error()));
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t reset_to_default;
  sigemptyset(&reset_to_default);
  sigaddset(&reset_to_default, SIGPIPE);
  for (const int rc : {::posix_spawnattr_setsigmask(attributes.get(), &no_signals),
                       ::posix_spawnattr_setsigdefault(attributes.get(), &reset_to_default),
                       ::posix_spawnattr_setflags(
                           attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)}) {
    if (rc != 0) return fail(ChainedError::os(rc));
  }

  // The child gets the standard descriptors and nothing else, whatever this
  // process holds without close-on-exec: libcurl opens its key-log file
  // without the flag, and a descriptor inherited from whoever started us
  // would pass on as well.
  SpawnFileActions file_actions;
  if (!file_actions) return fail(ChainedError::os(file_actions.error()));
  if (const int rc =
          ::posix_spawn_file_actions_addclosefrom_np(file_actions.get(), STDERR_FILENO + 1);
      rc != 0) {
    return fail(ChainedError::os(rc));
  }

  // glibc's posix_spawn waits until the exec has happened, so a program that
  // cannot be run (missing, a folder, not executable) comes back as an error
  // here rather than as a child that exits at once. The child is neither
  // waited for nor kept, so once it ends it stays a zombie until this process
  // ends; that suits a caller that hands over to it and then ends.
  pid_t pid;
  const int rc = ::posix_spawn(&pid, program.c_str(), file_actions.get(), attributes.get(),
                               argv.data(), environ);
  if (rc != 0) return fail(ChainedError::os(rc));
  return {};
}

void ensure_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is `fd` itself since the
    // lower ones are open by now. Read-only, so that a write fails with EBADF
    // as it did on the closed descriptor: a lost output is still seen as one.
    // Without /dev/null there is nothing better to do, and the descriptor
    // stays closed.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace zelvorin::platform
