#include "zelvorin/platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zelvorin/platform/text.h"

namespace zelvorin::platform {

std::optional<std::string> current_user_name() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  // A database entry with long fields needs a bigger buffer; the cap keeps a
  // broken name service from growing it without end.
  constexpr std::size_t kMaxBuffer = 1 << 20;
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    std::string name = found->pw_name;
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
  }
}

}  // namespace zelvorin::platform
