// download_probe <url> <path>: downloads <url> into <path> as the update pass
// does and prints the digest of the bytes written (exit 0), or the error chain
// on standard error (exit 1). The tests run it as a second process that
// downloads the same package into the same working folder. Test code only.
#include <cstdio>
#include <string>

#include "zelvorin/update_client/update_package.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: download_probe <url> <path>\n", stderr);
    return 2;
  }
  const auto downloaded = zelvorin::update_client::download_update_package(argv[1], argv[2]);
  if (!downloaded) {
    std::string line;
    for (const std::string& message : downloaded.error().chain()) line += message + "; ";
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  std::printf("%s\n", downloaded->sha256_hex.c_str());
  return 0;
}
