// https_get_probe <url>: fetches <url> as text with the HTTPS client and
// prints the text on standard output (exit 0), or the failure's stage and
// error chain on standard error (exit 1). The tests run it as a child
// process with an environment of their choosing, to show what the client
// does not take from the environment. Test code only.
#include <cstdio>
#include <string>

#include "zelvorin/platform/https_client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: https_get_probe <url>\n", stderr);
    return 2;
  }
  const auto text = zelvorin::platform::https_get_text(argv[1]);
  if (!text) {
    using Stage = zelvorin::platform::HttpError::Stage;
    const Stage stage = text.error().stage;
    std::string line = stage == Stage::kRequest ? "request"
                       : stage == Stage::kBody  ? "body"
                                                : "sink";
    for (const std::string& message : text.error().error.chain()) line += ": " + message;
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}
