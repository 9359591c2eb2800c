// SHA-256 of a byte stream computed on a thread of its own, so that hashing a
// download costs the downloading thread only a copy: on these machines the
// digest runs at about the speed of a loopback TLS transfer, and on one thread
// the two would add up.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zelvorin/platform/sha256.h"

namespace zelvorin::update_client {

// Bytes handed to update() are gathered into blocks and hashed in order on the
// background thread. Memory stays bounded: a full queue makes update() wait.
// When the system refuses the thread, the bytes are hashed on the caller's
// thread instead: slower, never a failure. Not thread-safe itself: one
// producer thread calls update() and finish_hex().
class BackgroundDigest {
 public:
  BackgroundDigest();
  // Stops and joins the thread, dropping any result.
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  void update(std::string_view bytes);
  // The digest of everything handed in, as sha256_hex gives it. Requires:
  // called once, after the last update().
  std::string finish_hex();

  // Each block handed over wakes the hashing thread, which has usually caught
  // up and sleeps: a futex wake that costs the downloading thread some 20
  // microseconds on a virtual machine. Blocks of 1 MiB keep that to 1024
  // wakes a GiB, and a queue of 4 MiB rides out the hashing thread waiting a
  // time slice for a core when other work competes for them. At most about
  // six blocks exist at once.
  static constexpr std::size_t kBlockSize = 1024 * 1024;
  static constexpr std::size_t kQueueDepth = 4;

 private:
  void hand_over();
  void run();

  std::string filling_;            // The producer's block; moved to the queue when full.
  platform::Sha256Stream digest_;  // Used by the background thread only.

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;   // Full blocks waiting to be hashed.
  std::vector<std::string> spare_;  // Hashed blocks, for reuse.
  bool closing_ = false;
  std::thread thread_;  // Not joinable when hashing on the caller's thread.
};

}  // namespace zelvorin::update_client
