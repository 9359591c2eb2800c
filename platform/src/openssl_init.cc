#include "zelvorin/platform/openssl_init.h"

#include <openssl/crypto.h>

namespace zelvorin::platform {

void init_openssl_without_config() {
  // Whichever initialisation runs first decides whether the configuration is
  // loaded: a later OPENSSL_INIT_LOAD_CONFIG (libcurl asks for one) finds that
  // decision made and does nothing. OpenSSL runs each step once and answers a
  // repeated call from an atomic flag. A failed base initialisation stays
  // failed for every later OpenSSL call, so the result is not needed here.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace zelvorin::platform
