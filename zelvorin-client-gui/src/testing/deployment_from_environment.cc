// The deployment values of the client built for the tests of its update
// thread: the manifest address comes from ZELVORIN_TEST_MANIFEST_URL, so each
// test points the client at its own local update host on a port of its own.
// Only that test program reads it; the client itself reads no setting from
// the environment.
#include <cstdlib>
#include <string>

#include "zelvorin/client/app.h"

namespace zelvorin::client {
namespace {

std::string manifest_url_from_environment() {
  const char* url = std::getenv("ZELVORIN_TEST_MANIFEST_URL");
  return url != nullptr ? url : "";
}

// Made during static initialisation, before main reads it.
const std::string g_manifest_url = manifest_url_from_environment();

}  // namespace

const std::string_view UPDATE_MANIFEST_URL = g_manifest_url;

}  // namespace zelvorin::client
