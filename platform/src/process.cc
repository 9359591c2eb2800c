#include "zelvorin/platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace zelvorin::platform {
namespace {

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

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
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t reset_to_default;
  sigemptyset(&reset_to_default);
  sigaddset(&reset_to_default, SIGPIPE);
  ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  ::posix_spawnattr_setsigdefault(attributes.get(), &reset_to_default);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // glibc's posix_spawn waits until the exec has happened, so a program that
  // cannot be run (missing, a folder, not executable) comes back as an error
  // here rather than as a child that exits at once.
  pid_t pid;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (rc != 0) return fail(ChainedError::os(rc));

  // Someone must collect the child's exit status or it stays a zombie until
  // this process ends. A thread that waits for this one pid does that without
  // blocking the caller and without a process-wide SIGCHLD disposition, which
  // would also swallow the status of children that other code waits for and
  // would be inherited by the programs started here. A double fork would avoid
  // the thread but lose the synchronous report of a failed exec above.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs, and its zombie, once it ends,
    // goes with this process. The start itself succeeded.
  }
  return {};
}

}  // namespace zelvorin::platform
