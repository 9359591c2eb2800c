// The main function of every test program, in place of GoogleTest's own.
//
// Exit code 0 alone cannot tell a passed test from one that ended the process
// early: the self-update ends the process with 0 once it has handed over to
// the updater, and so does any stray _exit(0). So the tests run in a child
// process, which sends GoogleTest's verdict through a pipe once every test
// has run; this process ends with 0 only when that verdict says no test
// failed and the child then went on to end normally with 0, so that whatever
// comes after the tests (static destructors, a sanitizer's leak check) still
// counts.
//
// A child that ended without a verdict, or badly after it, is reported by
// ending this process with a signal: CTest counts a signal as a failure even
// where the output holds GoogleTest's "[  SKIPPED ]" mark, which otherwise
// wins over any exit code (cmake/ProjectOptions.cmake).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The verdicts the child sends, one byte.
constexpr char kNoFailure = 'P';
constexpr char kFailed = 'F';
constexpr char kNothingRan = 'N';

// Runs the tests in this process, the child, and sends the verdict before
// returning, so that anything that ends the process before this point
// leaves the parent without one.
int run_tests(int verdict_fd, pid_t parent) {
  // The child must not outlive a parent that CTest killed on a time-out.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  // The update refuses folders that its group can write, and tests make
  // folders with the umask's mode: a shell's umask of 002 must not change
  // their outcome. Tests of the umask itself set their own.
  ::umask(022);
  const pid_t self = ::getpid();
  const int result = RUN_ALL_TESTS();
  // A copy forked by a test that came back into GoogleTest instead of
  // ending has no verdict to give.
  if (::getpid() != self) ::_exit(1);
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  const char verdict = result != 0                     ? kFailed
                       : unit.test_to_run_count() == 0 ? kNothingRan
                                                       : kNoFailure;
  if (::write(verdict_fd, &verdict, 1) != 1) {
    std::perror("zelvorin-test-main: cannot send the verdict");
    ::_exit(1);
  }
  ::close(verdict_fd);
  return result;
}

// Ends this process with `signal`, without a core file of its own.
[[noreturn]] void die_by(int signal) {
  const rlimit no_core = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  std::signal(signal, SIG_DFL);
  ::kill(::getpid(), signal);
  ::_exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) runs none; the child of a
  // "threadsafe" death test runs one statement that is meant to end the
  // process, and its parent judges how it ended.
  if (GTEST_FLAG_GET(list_tests) || !GTEST_FLAG_GET(internal_run_death_test).empty()) {
    return RUN_ALL_TESTS();
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::perror("zelvorin-test-main: pipe");
    return 1;
  }
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("zelvorin-test-main: fork");
    return 1;
  }
  if (child == 0) {
    ::close(ends[0]);
    return run_tests(ends[1], parent);
  }
  ::close(ends[1]);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("zelvorin-test-main: waitpid");
      return 1;
    }
  }
  // The child has ended; a process it started may still hold the pipe open,
  // so take what is there without waiting for the pipe's end.
  char verdict = 0;
  (void)::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  const bool has_verdict = ::read(ends[0], &verdict, 1) == 1;

  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "zelvorin-test-main: the test process was killed by signal %d (%s)%s\n",
                 WTERMSIG(status), ::strsignal(WTERMSIG(status)),
                 has_verdict ? " after the tests" : "");
    die_by(WTERMSIG(status));
  }
  const int code = WEXITSTATUS(status);
  if (!has_verdict) {
    std::fprintf(stderr,
                 "zelvorin-test-main: the test process ended with exit code %d before "
                 "GoogleTest's verdict: something ended it early\n",
                 code);
    die_by(SIGABRT);
  }
  if (verdict == kFailed) return code != 0 ? code : 1;
  if (code != 0) {
    std::fprintf(stderr,
                 "zelvorin-test-main: GoogleTest reported no failure, but the test process then "
                 "ended with exit code %d\n",
                 code);
    die_by(SIGABRT);
  }
  if (verdict == kNothingRan) {
    std::fprintf(stderr, "zelvorin-test-main: no test ran\n");
    return 1;
  }
  return 0;
}
