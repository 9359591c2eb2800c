#include "background_digest.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace zelvorin::update_client {

BackgroundDigest::BackgroundDigest() {
  // The thread starts last, once every member it reads is in place. A system
  // that refuses it (no memory, a process limit) costs only speed: the bytes
  // are then hashed on the caller's thread.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return;
  }
  filling_.reserve(kBlockSize);
}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundDigest::update(std::string_view bytes) {
  if (!thread_.joinable()) {
    digest_.update(bytes);
    return;
  }
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kBlockSize - filling_.size());
    filling_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (filling_.size() == kBlockSize) hand_over();
  }
}

void BackgroundDigest::hand_over() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.size() < kQueueDepth; });
  queue_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = std::string();
    filling_.reserve(kBlockSize);
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
}

std::string BackgroundDigest::finish_hex() {
  if (!thread_.joinable()) return digest_.finish_hex();
  if (!filling_.empty()) hand_over();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  return digest_.finish_hex();
}

void BackgroundDigest::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;  // Closing, and everything is hashed.
    std::string block = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();  // Room in the queue.
    digest_.update(block);
    block.clear();
    lock.lock();
    spare_.push_back(std::move(block));
  }
}

}  // namespace zelvorin::update_client
