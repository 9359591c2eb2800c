// Helpers for checking console log output in tests. Test code only.
#pragma once

#include <string>
#include <string_view>

namespace zelvorin::client::testing {

// `text` with every log time stamp ("2024-02-29T23:59:59.123456Z") replaced
// by "<TS>", so whole outputs can be compared exactly.
std::string mask_timestamps(std::string_view text);

}  // namespace zelvorin::client::testing
