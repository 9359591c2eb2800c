// Runs a test inside a fresh, empty working folder, for code that uses paths
// relative to it; the previous working folder is restored and the folder
// removed when the test ends. Test code only.
#pragma once

#include <filesystem>

#include "testing/scratch_directory.h"

namespace zelvorin::testing {

class ScopedWorkingFolder {
 public:
  ScopedWorkingFolder() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder_.path());
  }
  ~ScopedWorkingFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

  const std::string& path() const { return folder_.path(); }

 private:
  std::filesystem::path previous_;
  ScratchDirectory folder_;
};

}  // namespace zelvorin::testing
