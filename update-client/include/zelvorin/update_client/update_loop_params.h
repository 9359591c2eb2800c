// What the program hands to the background update loop when it starts it.
#pragma once

#include <cstdint>
#include <string>

namespace zelvorin::update_client {

struct UpdateLoopParams {
  std::string manifest_url;
  std::string component_name;
  std::string current_version;
  std::uint64_t interval_minutes = 0;
};

}  // namespace zelvorin::update_client
