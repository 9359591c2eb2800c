// Runs a program as a child process, the way a user would from a shell, and
// captures what it does: standard output and standard error byte for byte,
// and how it ended. Test code only.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace zelvorin::client::testing {

// Where the child's standard output goes.
enum class StandardOutput {
  kPipe,        // A pipe, read into ProgramRun::out.
  kFullDevice,  // /dev/full, where every write fails with ENOSPC.
  kClosed,      // Nothing: descriptor 1 is closed in the child.
};

struct ProgramInvocation {
  std::string program;            // Path of the executable; argv[0] as well.
  std::vector<std::string> args;  // The arguments after argv[0].
  std::vector<std::string> env;   // The whole environment, "NAME=value" each.
  std::string working_folder;     // Where the child runs.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  StandardOutput standard_output = StandardOutput::kPipe;
};

struct ProgramRun {
  std::string out;          // Everything written to standard output.
  std::string err;          // Everything written to standard error.
  int exit_code = -1;       // The exit code, when the child exited.
  int signal = 0;           // The signal that ended the child, if one did.
  bool timed_out = false;   // The child was killed after the time-out.
  std::string start_error;  // Why the child could not be started, if so.
};

// Starts `invocation.program` with standard input on /dev/null, standard
// output as `invocation.standard_output` says and standard error on a pipe,
// waits for it to end and returns what it did. A
// child still running after the time-out is killed (timed_out is then set),
// so a hanging program fails the test instead of hanging it.
ProgramRun run_program(const ProgramInvocation& invocation);

// For test failure messages: the exit status and both outputs, escaped.
std::ostream& operator<<(std::ostream& os, const ProgramRun& run);

}  // namespace zelvorin::client::testing
