// The program's actions and the dispatch between them. main() installs the
// logger and the fault handler, then hands the command line to dispatch().
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelvorin/chained_error.h"

namespace zelvorin::client {

// Built-in identity of this client, compared with the update manifest.
inline constexpr std::string_view CLIENT_VERSION = ZELVORIN_CLIENT_VERSION;  // "0.1.5"
inline constexpr std::string_view CLIENT_COMPONENT_NAME = "nurelzelvorin-client-gpo";

// The update manifest address: a deployment value, fixed when the program is
// built (deployment.cc, linked into each program beside this library).
extern const std::string_view UPDATE_MANIFEST_URL;

// Runs the action that args[1] names ("init-config", "request-run") or, for
// anything else or no argument, the default path. args[0] is the program's
// name. The comparison is exact: no trimming, no case folding, no options.
[[nodiscard]] Status dispatch(std::vector<std::string> args);

// init-config: writes a fresh encrypted runtime configuration.
[[nodiscard]] Status run_init_config();

// request-run: asks the local execution service whether the executable
// (the first element) may run with the remaining elements as its arguments,
// and logs the answer.
[[nodiscard]] Status run_request_run(std::vector<std::string> args_after_action);

// The default path: the banner and usage lines, then the configuration. With
// a configuration it starts the background update thread and ends the
// process at once with exit code 0, without returning; without one it
// returns.
void run_default_path();

// Writes "error: {display}\n" to standard error, bypassing the logger.
void write_error_line(const ChainedError& error);

// The std::terminate handler: writes a fault report to standard error and
// ends the process with exit code 101.
[[noreturn]] void report_fault_and_exit() noexcept;

}  // namespace zelvorin::client
