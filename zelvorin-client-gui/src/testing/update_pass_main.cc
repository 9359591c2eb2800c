// update-pass <manifest-url>: runs one update pass of this client's component
// and version against the given manifest address, with the client's console
// log, and waits for it. The updater is looked up beside this program.
//
// A pass that hands a package to the updater ends the process with 0 after
// its log line, as in the client. A pass that ends quietly (no manifest, no
// newer version) exits with 0 too; a failed download or hand-off is reported
// as "update-pass: <message>" with exit code 1, where the client would drop it.
#include <signal.h>

#include <cstdio>
#include <string>

#include "zelvorin/client/app.h"
#include "zelvorin/client/console_logger.h"
#include "zelvorin/platform/process.h"
#include "zelvorin/update_client/update_loop.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: update-pass <manifest-url>\n");
    return 2;
  }
  zelvorin::platform::ensure_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);
  zelvorin::client::install_console_logger();
  zelvorin::Status pass = zelvorin::update_client::check_and_apply_update(
      zelvorin::client::CLIENT_COMPONENT_NAME, zelvorin::client::CLIENT_VERSION, argv[1]);
  if (!pass) {
    std::fprintf(stderr, "update-pass: %s\n", pass.error().display().c_str());
    return 1;
  }
  return 0;
}
