// OpenSSL, initialised without its configuration file.
//
// Left to itself, OpenSSL's first initialisation loads the configuration file
// that OPENSSL_CONF names (or the system's default one), and with it any
// provider or engine module that file names: whoever sets the variable could
// change, weaken or break every digest, cipher and TLS connection of the
// program. The program takes no setting from the environment but NO_COLOR, so
// the first use of OpenSSL in the process must come through here. The
// environment itself is left as it is: a program started by this one (the
// updater) inherits it unchanged.
#pragma once

namespace zelvorin::platform {

// Initialises OpenSSL without loading any configuration file. Call it before
// anything else of OpenSSL (or a library that initialises OpenSSL, such as
// libcurl) is used; later calls cost next to nothing. Safe from several threads
// at once. Should the initialisation fail, OpenSSL refuses its later calls
// too, so a caller needs no error of its own here.
void init_openssl_without_config();

}  // namespace zelvorin::platform
