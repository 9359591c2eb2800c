// update-pass <manifest-url>: runs one update pass of this client's component
// and version against the given manifest address, with the client's console
// log, and waits for it. The updater is looked up beside this program.
//
// Unlike the client, which drops without a word every reason a pass ends
// without a hand-off, it says why, as one line "update-pass: <reason>" on
// standard error: the whole error chain, outermost message first, joined by
// ": ". The reason carries text from the host and the manifest (addresses,
// versions), so it is escaped for the terminal and written by its length:
// an escape sequence in it is shown, not acted on, and a NUL byte cannot cut
// the line short before its cause. The exit code tells a script that checks
// a host a good host from a broken one:
//   0  the package was handed to the updater (after the client's log line);
//   1  the pass could not be carried out: the manifest could not be fetched
//      or read (another apiVersion included), the offered version is
//      invalid, or the download or the hand-off failed; also after a
//      hand-off whose log line could not be written;
//   2  wrong usage;
//   3  the pass found nothing to do: the manifest offers no component of
//      this client's name, or the offered version is valid and not newer.
#include <signal.h>

#include <cstdio>
#include <string>

#include "zelvorin/client/app.h"
#include "zelvorin/client/console_logger.h"
#include "zelvorin/platform/process.h"
#include "zelvorin/platform/text.h"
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
  const std::string line =
      "update-pass: " + zelvorin::platform::escape_for_terminal(reason.chain_text()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (!pass) return 1;
  return pass->kind == zelvorin::update_client::QuietEnd::Kind::kNothingToDo ? 3 : 1;
}
