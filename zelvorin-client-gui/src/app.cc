#include "zelvorin/client/app.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "zelvorin/client/console_logger.h"
#include "zelvorin/client/execution_exchange.h"
#include "zelvorin/platform/file_system.h"
#include "zelvorin/platform/log.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/runtime_config/encrypted_config.h"
#include "zelvorin/update_client/update_loop.h"
#include "zelvorin/update_client/update_package.h"

namespace zelvorin::client {

Status dispatch(std::vector<std::string> args) {
  if (args.size() >= 2) {
    if (args[1] == "init-config") return run_init_config();
    if (args[1] == "request-run") {
      return run_request_run(std::vector<std::string>(std::make_move_iterator(args.begin() + 2),
                                                      std::make_move_iterator(args.end())));
    }
  }
  // Any other first argument takes the default path and is not reported.
  run_default_path();
  return {};
}

Status run_init_config() {
  // The passphrase is read before anything is created, so a missing one
  // leaves no trace on disk.
  auto passphrase = runtime_config::read_passphrase();
  if (!passphrase) return fail(std::move(passphrase.error()));
  // The folder holds the configuration and, below it, the update packages,
  // so it is held to the update's rule: made for the account alone whatever
  // the umask, and refused, with the update's words, where another account
  // could change it, or the working folder's entries. A folder that exists
  // is otherwise left as it is.
  if (auto opened = update_client::open_trusted_folder("runtime", /*make_missing=*/true,
                                                       "no s'ha pogut crear runtime/");
      !opened) {
    return fail(std::move(opened.error()));
  }
  const runtime_config::ClientRuntimeConfig config{
      .version = std::string(CLIENT_VERSION),
      .local_service_port = runtime_config::DEFAULT_LOCAL_SERVICE_PORT,
      .pull_interval_minutes = 5,
      .update_manifest = std::string(UPDATE_MANIFEST_URL),
  };
  if (auto written = runtime_config::write_encrypted_config(runtime_config::RUNTIME_CONFIG_FILE,
                                                            config, *passphrase);
      !written) {
    return written;
  }
  log_info("configuracio runtime generada");
  return {};
}

Status run_request_run(std::vector<std::string> args_after_action) {
  // Checked before anything is read or contacted.
  if (args_after_action.empty()) {
    return fail(ChainedError::message("cal indicar executable path"));
  }
  // The request is JSON text, which carries only Unicode: an argument that
  // is not UTF-8 cannot be sent faithfully, so nothing is sent.
  for (const std::string& arg : args_after_action) {
    if (!platform::is_valid_utf8(arg)) {
      return fail(ChainedError::message("els arguments han de ser text UTF-8"));
    }
  }
  std::string executable_path = std::move(args_after_action.front());
  args_after_action.erase(args_after_action.begin());
  auto decision = request_execution(std::move(executable_path), std::move(args_after_action));
  if (!decision) return fail(std::move(decision.error()));
  log_info("resposta del servei",
           {Field("allowed", decision->allowed), Field("reason", decision->reason)});
  return {};
}

void run_default_path() {
  log_info("zelvorin-client-gui (esquelet) en execucio");
  log_info("accions disponibles: init-config | request-run <exe> [args...]");
  // Without a configuration the default path ends quietly, with no thread.
  auto config = runtime_config::load_runtime_config();
  if (!config) return;
  // A refused thread start throws, which ends the process as a fault.
  std::thread(update_client::update_loop,
              update_client::UpdateLoopParams{
                  .manifest_url = std::string(UPDATE_MANIFEST_URL),
                  .component_name = std::string(CLIENT_COMPONENT_NAME),
                  .current_version = std::string(CLIENT_VERSION),
                  .interval_minutes = config->pull_interval_minutes,
              })
      .detach();
  // main does not wait for the update thread: the process ends here, wherever
  // the pass stands, and without the exit-time teardown of the libraries
  // that the thread may be using.
  platform::flush_log_and_exit(0);
}

void write_error_line(const ChainedError& error) {
  std::string line = "error: ";
  line += error.display();
  line += '\n';
  // Nothing is left to tell the user if standard error itself fails.
  (void)platform::write_all_to_fd(STDERR_FILENO, line);
}

namespace {

// A fault may come from anywhere, even a failed allocation, so the report is
// written from fixed texts without allocating.
void write_raw(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      return;
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void report_fault_and_exit() noexcept {
  write_raw("zelvorin-client-gui: internal fault: ");
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      write_raw(e.what());
    } catch (...) {
      write_raw("unknown exception");
    }
  } else {
    write_raw("terminate called without an active exception");
  }
  write_raw("\n");
  ::_exit(101);
}

}  // namespace zelvorin::client
