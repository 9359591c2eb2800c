// update-pass <manifest-url>: runs one update pass of this client's component
// and version against the given manifest address, with the client's console
// log, and waits for it. The updater is looked up beside this program.
//
// Unlike the client, which drops without a word every reason a pass ends
// without a hand-off, it says why, as one line "update-pass: <reason>" on
// standard error: the whole error chain, outermost message first, joined by
// ": ". Exit codes:
//   0  the package was handed to the updater (after the client's log line),
//      or the pass ended quietly: the manifest could not be fetched or read,
//      it offers no component of this client's name, or the offered version
//      is invalid or not newer;
//   1  the download or the hand-off failed;
//   2  wrong usage.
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
  auto pass = zelvorin::update_client::run_update_pass(zelvorin::client::CLIENT_COMPONENT_NAME,
                                                       zelvorin::client::CLIENT_VERSION, argv[1]);
  const zelvorin::ChainedError& reason = pass ? pass->reason : pass.error();
  std::fprintf(stderr, "update-pass: %s\n", reason.chain_text().c_str());
  return pass ? 0 : 1;
}
