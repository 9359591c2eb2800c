// A stand-in for the updater program, for the tests and for trying the
// self-update by hand: it writes its arguments, one per line, to
// updater-args.txt in its working folder (written whole under a temporary
// name, then renamed, so a reader never sees half of it) and ends.
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text += argv[i];
    text += '\n';
  }
  {
    std::ofstream out("updater-args.txt.partial", std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return 1;
  }
  if (std::rename("updater-args.txt.partial", "updater-args.txt") != 0) return 1;
  std::fputs(("fake updater called with " + std::to_string(argc - 1) + " arguments\n").c_str(),
             stderr);
  return 0;
}
