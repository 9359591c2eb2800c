// An OpenSSL configuration file that breaks OpenSSL if it is ever loaded, for
// the tests that point OPENSSL_CONF at it. Test code only.
#pragma once

#include <string_view>

namespace zelvorin::testing {

// It activates a provider module that does not exist; with diagnostics on,
// that fails OpenSSL's initialisation, and every digest, cipher, random
// number and TLS connection after it.
inline constexpr std::string_view kBrokenOpenSslConfig =
    "config_diagnostics = 1\n"
    "openssl_conf = openssl_init\n"
    "\n"
    "[openssl_init]\n"
    "providers = provider_section\n"
    "\n"
    "[provider_section]\n"
    "no_such_provider = no_such_provider_section\n"
    "\n"
    "[no_such_provider_section]\n"
    "activate = 1\n";

}  // namespace zelvorin::testing
