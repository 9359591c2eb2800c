// The program's entry: fault handling, the console log, then one action.
#include <exception>
#include <string>
#include <vector>

#include "zelvorin/client/app.h"
#include "zelvorin/client/console_logger.h"

int main(int argc, char** argv) {
  // First, so that even a failed installation of the logger ends as a fault.
  std::set_terminate(zelvorin::client::report_fault_and_exit);
  zelvorin::client::install_console_logger();

  zelvorin::Status outcome =
      zelvorin::client::dispatch(std::vector<std::string>(argv, argv + argc));
  if (!outcome) {
    zelvorin::client::write_error_line(outcome.error());
    return 1;
  }
  return 0;
}
