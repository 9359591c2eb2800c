// local-update-host as one runs it: the lines it prints show what a client
// sent, and what a command line named, escaped for the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/scratch_directory.h"
#include "testing/test_certificates.h"
#include "zelvorin/platform/unique_fd.h"

extern char** environ;

namespace zelvorin::testing {
namespace {

using namespace std::string_literals;

// local-update-host started with `args`, its standard output and error on
// one pipe. Killed and reaped on every way out of a test.
class RunningHost {
 public:
  explicit RunningHost(const std::vector<std::string>& args) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    platform::UniqueFd write_end(ends[1]);
    output_.reset(ends[0]);
    std::string program = ZELVORIN_LOCAL_UPDATE_HOST;
    std::vector<std::string> owned = args;
    std::vector<char*> argv = {program.data()};
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  RunningHost(const RunningHost&) = delete;
  RunningHost& operator=(const RunningHost&) = delete;
  ~RunningHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  bool started() const { return pid_ > 0; }

  // The next line of output, its line feed included; what came before the
  // end of the output or the (generous) deadline otherwise.
  std::string read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{.fd = output_.get(), .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
    return std::exchange(pending_, std::string());
  }

  // Waits for the program to end; its exit code, or -1 when it did not
  // exit.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void terminate() const { ::kill(pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd output_;
  std::string pending_;
};

// Sends `request` over TLS to 127.0.0.1:`port` and reads the answer to its
// end. The program under test is the peer here, so its certificate is not
// checked.
std::optional<std::string> send_request(std::uint16_t port, const std::string& request) {
  const platform::UniqueFd fd = connect_to_loopback(port);
  if (fd.get() < 0) return std::nullopt;
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  &SSL_CTX_free);
  const std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), &SSL_free);
  if (!tls || SSL_set_fd(tls.get(), fd.get()) != 1 || SSL_connect(tls.get()) != 1) {
    return std::nullopt;
  }
  std::size_t written = 0;
  if (SSL_write_ex(tls.get(), request.data(), request.size(), &written) != 1) return std::nullopt;
  std::string answer;
  char buffer[4096];
  std::size_t got = 0;
  while (SSL_read_ex(tls.get(), buffer, sizeof buffer, &got) == 1) answer.append(buffer, got);
  return answer;
}

TEST(LocalUpdateHostTest, RequestLinesAreShownEscaped) {
  const ScratchDirectory scratch;
  const TestCredentials credentials = issue_server_certificate(build_test_authority());
  std::ofstream(scratch / "host.pem") << credentials.certificate_pem;
  std::ofstream(scratch / "host.key") << credentials.private_key_pem;
  std::filesystem::create_directory(scratch / "site");
  RunningHost host({"--root", scratch / "site", "--port", "0", "--cert", scratch / "host.pem",
                    "--key", scratch / "host.key"});
  ASSERT_TRUE(host.started());
  const std::string serving = host.read_line();
  const std::string at = " at https://127.0.0.1:";
  const std::size_t port_start = serving.find(at);
  ASSERT_NE(port_start, std::string::npos) << serving;
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(serving.substr(port_start + at.size())));

  // A target that would clear the screen and set the window title, with a
  // backslash and a NUL byte in it, and a method with a C1 control (CSI).
  const std::optional<std::string> answer =
      send_request(port,
                   "G\xC2\x9B"
                   "ET /a\x1B[2J\x1B]0;owned\x07\\\0b HTTP/1.1\r\nHost: h\r\n\r\n"s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 405 ")) << *answer;
  EXPECT_EQ(host.read_line(),
            "G\\xc2\\x9bET /a\\x1b[2J\\x1b]0;owned\\x07\\\\\\x00b 405 19 bytes\n");

  host.terminate();
  EXPECT_EQ(host.read_line(), "stopped\n");
  EXPECT_EQ(host.wait(), 0);
}

TEST(LocalUpdateHostTest, PathsInErrorsAreShownEscaped) {
  const ScratchDirectory scratch;
  const std::string missing = scratch / "no\x1B[2Jsuch";
  RunningHost host({"--root", missing, "--cert", scratch / "host.pem", "--key", scratch / "h.key"});
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.read_line(),
            "local-update-host: " + scratch.path() + "/no\\x1b[2Jsuch is not a folder\n");
  EXPECT_EQ(host.read_line(), "");
  EXPECT_EQ(host.wait(), 1);
}

}  // namespace
}  // namespace zelvorin::testing
