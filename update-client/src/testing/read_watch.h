// Tells whether a file was read, by this process or any other, through
// inotify: for the tests of the digest check that must not read the package
// it has just written. Test code only.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::testing {

// Watches `path`, a file or a folder, for reads (IN_ACCESS: read, pread,
// readv and the like, once per call that gave bytes). Only reads count, not
// opening: a hand-off may open the package to lock it without reading it.
// The kernel queues the event during the read call itself, so a read that
// has returned, in any process, is already there to be collected.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& path)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watching_(fd_.get() >= 0 && ::inotify_add_watch(fd_.get(), path.c_str(), IN_ACCESS) >= 0) {}

  // False when the watch could not be set up.
  bool watching() const { return watching_; }

  // The reads reported since the last call, one entry per event: the name of
  // the file read inside a watched folder, or "" for the watched path itself.
  std::vector<std::string> reads() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return names;
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_ACCESS) != 0) names.emplace_back(event->len > 0 ? event->name : "");
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  platform::UniqueFd fd_;
  bool watching_;
};

}  // namespace zelvorin::testing
