#include "zelvorin/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/scratch_directory.h"

namespace zelvorin::platform {
namespace {

using namespace std::chrono_literals;

// The child scripts write to "<file>.part" and rename it, so a file that
// exists is complete. Waits at most ten seconds.
std::optional<std::string> wait_for_file(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      return content.str();
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Runs `script` with sh; $1 is the output file the script must create.
[[nodiscard]] Status spawn_script(const std::string& script, const std::string& out,
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-c", script, "sh", out};
  args.insert(args.end(), extra.begin(), extra.end());
  return spawn_detached("/bin/sh", args);
}

class SpawnDetachedTest : public ::testing::Test {
 protected:
  testing::ScratchDirectory scratch_;
};

TEST_F(SpawnDetachedTest, PassesArgumentsUnchangedAndInheritsFolderAndEnvironment) {
  ::setenv("ZELVORIN_SPAWN_TEST", "value with  spaces", 1);
  const std::string out = scratch_ / "out";
  Status started = spawn_script(
      R"(f=$1; shift; { printf '[%s]\n' "$@"; pwd; printf '%s\n' "$ZELVORIN_SPAWN_TEST"; } >"$f.part"
         mv "$f.part" "$f")",
      out, {"a b", "$HOME", "*", "", "--flag", "x;echo y"});
  ::unsetenv("ZELVORIN_SPAWN_TEST");
  ASSERT_TRUE(started) << started.error().display();
  const std::optional<std::string> written = wait_for_file(out);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "[a b]\n[$HOME]\n[*]\n[]\n[--flag]\n[x;echo y]\n" +
                          std::filesystem::current_path().string() + "\nvalue with  spaces\n");
}

TEST_F(SpawnDetachedTest, StartFailuresAreOsErrors) {
  const std::string not_executable = scratch_ / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    const char* text;
  };
  const Case cases[] = {
      {scratch_ / "missing", "No such file or directory (os error 2)"},
      {scratch_.path(), "Permission denied (os error 13)"},  // A folder.
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    Status started = spawn_detached(c.program, {"--source", "x"});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().display(), c.text) << c.program;
  }
}

TEST_F(SpawnDetachedTest, ReturnsWhileTheChildStillRuns) {
  const std::string out = scratch_ / "pid";
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(spawn_script(R"(echo $$ >"$1.part"; mv "$1.part" "$1"; exec sleep 30)", out));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  const std::optional<std::string> pid_text = wait_for_file(out);
  ASSERT_TRUE(pid_text);
  const pid_t pid = std::stoi(*pid_text);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // Still running.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

// Descriptors this process holds without close-on-exec, as libcurl's key-log
// file is held, stay behind; only 0, 1 and 2 reach the child.
TEST_F(SpawnDetachedTest, ChildInheritsOnlyTheStandardDescriptors) {
  const std::string held = scratch_ / "held";
  std::ofstream(held) << "secret";
  // The lowest free number, and two copies higher up, none close-on-exec.
  std::vector<std::string> planted;
  const int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const int copy : {fd, ::fcntl(fd, F_DUPFD, 60), ::fcntl(fd, F_DUPFD, 200)}) {
    ASSERT_GE(copy, 0);
    planted.push_back(std::to_string(copy));
  }
  const std::string out = scratch_ / "descriptors";
  const Status started = spawn_script(
      R"(f=$1; shift; for n in 0 1 2 "$@"; do [ -e /proc/$$/fd/$n ] && echo $n; done >"$f.part"
         mv "$f.part" "$f")",
      out, planted);
  for (const std::string& number : planted) ::close(std::stoi(number));
  ASSERT_TRUE(started) << started.error().display();
  const std::optional<std::string> written = wait_for_file(out);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "0\n1\n2\n");
}

// Descriptor 3, the first after the standard ones, stays behind as well. The
// test process may hold 3 already (and under a test runner the lowest free
// number is above it), so a forked copy of this process plants the file
// there, over whatever it held, and starts the child; the copy runs nothing
// else and ends.
TEST_F(SpawnDetachedTest, ChildDoesNotInheritDescriptorThree) {
  const std::string held = scratch_ / "held";
  std::ofstream(held) << "secret";
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string out = scratch_ / "descriptors";
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    // dup2 onto itself would keep close-on-exec, so it is cleared either way.
    if (::dup2(fd, 3) != 3 || ::fcntl(3, F_SETFD, 0) != 0) ::_exit(2);
    const Status started = spawn_script(
        R"(for n in 0 1 2 3; do [ -e /proc/$$/fd/$n ] && echo $n; done >"$1.part"
           mv "$1.part" "$1")",
        out);
    ::_exit(started ? 0 : 3);
  }
  ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::optional<std::string> written = wait_for_file(out);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "0\n1\n2\n");
}

// Restores this thread's signal mask and SIGPIPE's disposition.
class SignalStateGuard {
 public:
  SignalStateGuard() {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    ::sigaction(SIGPIPE, nullptr, &pipe_action_);
  }
  ~SignalStateGuard() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGPIPE, &pipe_action_, nullptr);
  }

 private:
  sigset_t mask_;
  struct sigaction pipe_action_;
};

TEST_F(SpawnDetachedTest, ChildStartsWithDefaultSignalState) {
  const std::string out = scratch_ / "status";
  {
    SignalStateGuard guard;
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // Shell built-ins only: a forked helper would show the shell's mask of
    // the moment of the fork rather than the one the child started with.
    ASSERT_TRUE(spawn_script(
        R"(while read -r k v; do case $k in SigIgn:|SigBlk:) echo "$k $v";; esac
           done </proc/$$/status >"$1.part"; mv "$1.part" "$1")",
        out));
  }
  const std::optional<std::string> status = wait_for_file(out);
  ASSERT_TRUE(status);
  std::istringstream lines(*status);
  std::string label, hex;
  int seen = 0;
  while (lines >> label >> hex) {
    const unsigned long long bits = std::stoull(hex, nullptr, 16);
    const int signal = label == "SigIgn:" ? SIGPIPE : SIGUSR1;
    EXPECT_EQ(bits & (1ULL << (signal - 1)), 0u) << label << " " << hex;
    ++seen;
  }
  EXPECT_EQ(seen, 2) << *status;
}

// A process started with standard descriptors closed gets /dev/null on them,
// so the next file it opens cannot take number 1 or 2 and receive log lines;
// a write to them still fails as on a closed descriptor, so that lost output
// is seen as lost.
TEST(StandardDescriptorsTest, ClosedOnesAreOpenedOnDevNull) {
  const struct {
    std::vector<int> closed;
  } cases[] = {{{STDIN_FILENO}},
               {{STDOUT_FILENO}},
               {{STDERR_FILENO}},
               {{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          for (const int fd : c.closed) ::close(fd);
          ensure_standard_descriptors();
          struct stat null_device;
          if (::stat("/dev/null", &null_device) != 0) ::_exit(2);
          for (const int fd : c.closed) {
            struct stat opened;
            if (::fstat(fd, &opened) != 0 || opened.st_rdev != null_device.st_rdev) ::_exit(3);
            if (::write(fd, "x", 1) != -1 || errno != EBADF) ::_exit(5);
          }
          const int next = ::open("/dev/null", O_RDONLY);
          ::_exit(next > STDERR_FILENO ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace zelvorin::platform
