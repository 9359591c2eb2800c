// A stand-in for the updater program, for the tests and for trying the
// self-update by hand: it writes its arguments, one per line, to
// updater-args.txt in its working folder (written whole under a temporary
// name, then renamed, so a reader never sees half of it) and ends.
//
// With ZELVORIN_FAKE_UPDATER_LOCKED_MARKER set to a file name it then does
// what a real updater does to wait for the client's end: it takes an
// exclusive lock (flock) on its --source file, and once granted creates that
// file in its working folder. It gives up after a minute, so a client that
// never lets go leaves no updater behind for long.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Waits for the exclusive lock on `source`; true once it is held.
bool wait_for_exclusive_lock(const char* source) {
  const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  const char* source = nullptr;
  for (int i = 1; i < argc; ++i) {
    text += argv[i];
    text += '\n';
    if (std::string_view(argv[i]) == "--source" && i + 1 < argc) source = argv[i + 1];
  }
  {
    std::ofstream out("updater-args.txt.partial", std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return 1;
  }
  if (std::rename("updater-args.txt.partial", "updater-args.txt") != 0) return 1;
  std::fputs(("fake updater called with " + std::to_string(argc - 1) + " arguments\n").c_str(),
             stderr);
  if (const char* marker = std::getenv("ZELVORIN_FAKE_UPDATER_LOCKED_MARKER")) {
    if (source == nullptr || !wait_for_exclusive_lock(source)) return 3;
    if (!std::ofstream(marker)) return 1;
  }
  return 0;
}
