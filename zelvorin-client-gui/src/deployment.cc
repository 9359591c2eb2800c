// The deployment values of one build of the program. Each program links one
// copy of this file, compiled with its own ZELVORIN_UPDATE_MANIFEST_URL.
#include "zelvorin/client/app.h"

namespace zelvorin::client {

const std::string_view UPDATE_MANIFEST_URL = ZELVORIN_UPDATE_MANIFEST_URL;

}  // namespace zelvorin::client
