// Benchmark: download and digest check of a large package over loopback
// HTTPS, against the curl command-line tool fetching the same file from the
// same server in the same run.
//
//   update_package_perftest [size in MiB, 1024 by default]
//   update_package_perftest https://HOST:PORT/PATH EXPECTED-SHA256
//
// The second form makes one download of the address into runtime/updates/
// under the working folder, with its digest check, and nothing else; its exit
// status says whether both succeeded. scripts/bench-download.sh times it
// beside the curl tool against a real web server.
//
// The first form's server streams a generated body (nothing of it is held whole in
// memory). Each side runs three times in a child process of its own; the best
// wall time counts, and the client side's peak resident memory is the
// child's. Prints the throughputs, their ratio and the peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/scratch_directory.h"
#include "testing/test_certificates.h"
#include "zelvorin/update_client/update_loop.h"
#include "zelvorin/update_client/update_package.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ChildRun {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs `body` in a child process and returns its time, peak memory and status.
template <class Body>
ChildRun in_child(Body body) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss, status};
}

// The second form: one download and digest check, as the update pass makes
// them.
int download_once(const std::string& url, const std::string& expected) {
  namespace uc = zelvorin::update_client;
  const std::string path = std::string(uc::UPDATES_DIR) + uc::package_file_name(url);
  const auto downloaded = uc::download_update_package(url, path);
  if (!downloaded) {
    std::fprintf(stderr, "download: %s\n", downloaded.error().display().c_str());
    return 1;
  }
  if (auto checked = uc::verify_package_sha256(path, expected, *downloaded); !checked) {
    std::fprintf(stderr, "digest check: %s\n", checked.error().display().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace zt = zelvorin::testing;
  if (argc == 3 && std::string_view(argv[1]).starts_with("https://")) {
    return download_once(argv[1], argv[2]);
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib * 1024 * 1024;

  // One MiB of random bytes, repeated: incompressible enough, cheap to send.
  std::string block(1024 * 1024, '\0');
  std::mt19937_64 random(7);
  for (char& c : block) c = static_cast<char>(random());

  const zt::TestCredentials credentials = zt::issue_server_certificate(zt::build_test_authority());
  auto server = zt::HttpsTestServer::start(
      {.certificate_pem = credentials.certificate_pem,
       .private_key_pem = credentials.private_key_pem},
      [&](zt::HttpsTestConnection& c) {
        if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) {
          return;
        }
        for (std::uint64_t sent = 0; sent < size;) {
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, size - sent));
          const std::size_t at = static_cast<std::size_t>(sent % block.size());
          const std::size_t piece = std::min(n, block.size() - at);
          if (!c.write(std::string_view(block).substr(at, piece))) return;
          sent += piece;
        }
      });
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().display().c_str());
    return 1;
  }
  const std::string url = (*server)->url("/files/package.bin");

  zt::ScratchDirectory scratch;
  const std::string ca_file = scratch / "ca.pem";
  std::ofstream(ca_file) << zt::build_test_authority().certificate_pem;

  // The expected digest, from one download by curl (not timed).
  const std::string curl_out = scratch / "curl.bin";
  auto run_curl = [&] {
    return in_child([&] {
      ::execlp("curl", "curl", "-s", "--fail", "--cacert", ca_file.c_str(), "-o", curl_out.c_str(),
               url.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
  };
  if (ChildRun first = run_curl(); first.status != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", first.status);
    return 1;
  }
  std::string digest;
  {
    FILE* pipe = ::popen(("sha256sum " + curl_out).c_str(), "r");
    char text[65] = {};
    if (pipe == nullptr || std::fread(text, 1, 64, pipe) != 64) return 1;
    ::pclose(pipe);
    digest.assign(text, 64);
  }

  const std::string ours_out = scratch / "runtime/updates/package.bin";
  ChildRun best_curl{1e9, 0, 0};
  ChildRun best_ours{1e9, 0, 0};
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove(curl_out);
    const ChildRun curl = run_curl();
    if (curl.status != 0) return 1;
    if (curl.seconds < best_curl.seconds) best_curl = curl;

    std::filesystem::remove(ours_out);
    const ChildRun ours = in_child([&] {
      // The package path is relative, as the update pass gives it: every
      // folder of an absolute one would be judged, the world-writable /tmp
      // included.
      if (::chdir(scratch.path().c_str()) != 0) return 4;
      const std::string path = "runtime/updates/package.bin";
      const auto downloaded = zelvorin::update_client::download_update_package(url, path);
      if (!downloaded) return 2;
      if (!zelvorin::update_client::verify_package_sha256(path, digest, *downloaded)) return 3;
      return 0;
    });
    if (ours.status != 0) {
      std::fprintf(stderr, "download or digest check failed (status %d)\n", ours.status);
      return 1;
    }
    if (ours.seconds < best_ours.seconds) best_ours.seconds = ours.seconds;
    best_ours.max_rss_kib = std::max(best_ours.max_rss_kib, ours.max_rss_kib);
  }

  const double curl_rate = static_cast<double>(mib) / best_curl.seconds;
  const double ours_rate = static_cast<double>(mib) / best_ours.seconds;
  std::printf("package: %llu MiB over loopback HTTPS\n", static_cast<unsigned long long>(mib));
  std::printf("curl -o file:                 %8.1f MiB/s (%.2f s)\n", curl_rate, best_curl.seconds);
  std::printf("download + digest check:      %8.1f MiB/s (%.2f s)\n", ours_rate, best_ours.seconds);
  std::printf("ratio:                        %8.2f\n", ours_rate / curl_rate);
  std::printf("peak resident memory (ours):  %8.1f MiB\n",
              static_cast<double>(best_ours.max_rss_kib) / 1024.0);
  return 0;
}
