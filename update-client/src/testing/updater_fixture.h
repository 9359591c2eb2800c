// Puts the fake updater program beside a stand-in executable in a scratch
// folder and reads what it was called with. Test code only.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvorin::testing {

// Copies the fake updater (built as ZELVORIN_FAKE_UPDATER) to `path`.
inline void place_fake_updater(const std::string& path) {
  std::filesystem::copy_file(ZELVORIN_FAKE_UPDATER, path,
                             std::filesystem::copy_options::overwrite_existing);
}

// The arguments that the fake updater wrote in `folder`, one per line, once
// it has run; empty when it has not run within the (generous) deadline.
inline std::vector<std::string> wait_for_updater_args(
    const std::string& folder, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const std::string file = folder + "/updater-args.txt";
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(file);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

}  // namespace zelvorin::testing
