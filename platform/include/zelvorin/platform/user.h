// The identity of the user the process runs as.
#pragma once

#include <optional>
#include <string>

namespace zelvorin::platform {

// The account name of the effective user, from the password database; nullopt
// when there is no entry, the lookup fails or the name is not valid UTF-8.
std::optional<std::string> current_user_name();

}  // namespace zelvorin::platform
