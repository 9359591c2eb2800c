// fake-execution-service [--port N] [--deny]
//
// A stand-in for the local execution service, to try `request-run` by hand:
// it prints every request line it receives and allows (or, with --deny,
// refuses) every request. It runs until interrupted.
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "testing/execution_service_fixture.h"

namespace {

using zelvorin::client::testing::ExecutionServiceFixture;
using zelvorin::client::testing::ServiceAction;

constexpr std::uint16_t kDefaultPort = 18444;  // The client's default service port.

int usage() {
  std::fputs("usage: fake-execution-service [--port N] [--deny]\n", stderr);
  return 2;
}

void print_request(std::string_view request) {
  std::fwrite(request.data(), 1, request.size(), stdout);
  if (request.empty() || request.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = kDefaultPort;
  bool deny = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--deny") {
      deny = true;
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (text.empty() || error != std::errc() || end != text.data() + text.size()) return usage();
    } else {
      return usage();
    }
  }

  // Blocked before the service thread starts, so that it inherits the mask
  // and the signals reach sigwait below rather than ending the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string answer = deny ? "{\"allowed\":false,\"profileId\":null,\"reason\":\"denied by "
                                    "fake-execution-service\"}\n"
                                  : "{\"allowed\":true,\"profileId\":null,\"reason\":\"allowed by "
                                    "fake-execution-service\"}\n";
  auto service = ExecutionServiceFixture::start(ServiceAction::answer(answer),
                                                {.port = port, .on_request = print_request});
  if (!service) {
    std::string text;
    for (const std::string& message : service.error().chain()) {
      text += text.empty() ? "" : ": ";
      text += message;
    }
    std::fprintf(stderr, "fake-execution-service: %s\n", text.c_str());
    return 1;
  }
  std::printf("fake-execution-service listening on %s (%s every request; Ctrl-C to stop)\n",
              (*service)->address().c_str(), deny ? "denying" : "allowing");
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  return 0;  // The service stops and joins as it goes out of scope.
}
