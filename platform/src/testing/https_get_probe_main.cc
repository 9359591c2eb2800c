// https_get_probe [--load-openssl-config] <url>: fetches <url> as text with
// the HTTPS client and prints the text on standard output (exit 0), or the
// failure's stage and error chain on standard error (exit 1). The tests run
// it as a child process with an environment of their choosing, to show what
// the client does not take from the environment. With --load-openssl-config
// it first initialises OpenSSL as a program that honours OPENSSL_CONF would,
// to show that a configuration file would make a difference. Test code only.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "zelvorin/platform/https_client.h"

int main(int argc, char** argv) {
  const bool load_config = argc == 3 && std::string_view(argv[1]) == "--load-openssl-config";
  if (argc != 2 && !load_config) {
    std::fputs("usage: https_get_probe [--load-openssl-config] <url>\n", stderr);
    return 2;
  }
  if (load_config) (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  const auto text = zelvorin::platform::https_get_text(argv[argc - 1]);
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
