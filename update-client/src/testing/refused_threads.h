// Makes the calling process unable to start threads, for the tests of what
// the code does when the system refuses one. Test code only: it changes the
// process's user and limits for good, so it belongs in a child process.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

namespace zelvorin::testing {

// The unprivileged account that root becomes first ("nobody").
inline constexpr uid_t kUnprivilegedId = 65534;

// Sets the limit on the account's processes (threads included) to none. Root
// is exempt from that limit, so a root process first becomes kUnprivilegedId,
// after handing it `folder` (when given) so that it can still write there.
// True once a thread is refused for certain.
inline bool refuse_new_threads(const std::string& folder = "") {
  if (::geteuid() == 0) {
    if (!folder.empty() && ::chown(folder.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) {
      return false;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
        ::setuid(kUnprivilegedId) != 0) {
      return false;
    }
  }
  const rlimit none{.rlim_cur = 0, .rlim_max = 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

}  // namespace zelvorin::testing
