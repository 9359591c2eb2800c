// The program's entry: fault handling, the standard descriptors, the console
// log, then one action.
#include <signal.h>

#include <exception>
#include <string>
#include <vector>

#include "zelvorin/client/app.h"
#include "zelvorin/client/console_logger.h"
#include "zelvorin/platform/log.h"
#include "zelvorin/platform/process.h"

int main(int argc, char** argv) {
  // First, so that even a failed installation of the logger ends as a fault.
  std::set_terminate(zelvorin::client::report_fault_and_exit);
  // Before any file is opened or any thread starts: a closed standard
  // descriptor must not be taken by a file, yet a write to it must still
  // fail as on a closed one, for the logger to report; a standard output
  // whose reader is gone must turn into a failed write rather than the end
  // of the process; and the HTTPS client, which runs with its signals off,
  // relies on SIGPIPE being ignored.
  zelvorin::platform::ensure_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);
  zelvorin::client::install_console_logger();

  zelvorin::Status outcome =
      zelvorin::client::dispatch(std::vector<std::string>(argv, argv + argc));
  if (!outcome) {
    zelvorin::client::write_error_line(outcome.error());
    return 1;
  }
  // Returned, not ended with _exit, so that the exit-time checks (the leak
  // check of the sanitizer builds) still run. A lost log line turns the
  // success into exit code 1, after the work.
  return zelvorin::platform::exit_code_after_log(0);
}
