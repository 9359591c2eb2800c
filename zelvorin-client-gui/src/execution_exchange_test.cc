/*
 * Tests the execution exchange end to end against a service fixture that listens on the loopback
 * address inside this process. Each test runs in its own working folder, which holds a passphrase
 * file and an encrypted configuration pointing at the fixture's port. The fixture's scripted
 * action decides how it answers. outcome() folds each result, decision or error, into one string,
 * so each case compares text: the request lines the service received, the decoded decisions, the
 * reader's and the client's own messages, and the descriptor count after many exchanges.
 */
#include "zelvorin/client/execution_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/execution_service_fixture.h"
#include "testing/scoped_working_folder.h"
#include "zelvorin/platform/unique_fd.h"
#include "zelvorin/platform/user.h"
#include "zelvorin/runtime_config/encrypted_config.h"

namespace zelvorin::client {
namespace {

using namespace std::chrono_literals;
using testing::ExecutionServiceFixture;
using testing::ServiceAction;

// Found the same way as the request's requestedBy, so the expected lines match whoever runs the
// tests, "unknown" included.
const std::string kUser = platform::current_user_name().value_or("unknown");

// A working folder with a passphrase and a configuration that points at a
// real service on the loopback address.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ExecutionServiceFixture::start(
        ServiceAction::answer("{\"allowed\":true,\"reason\":\"ok\"}\n"));
    ASSERT_TRUE(started) << started.error().display();
    service_ = std::move(*started);
    configure(service_->port());
  }

  // Static so that SendingIsBounded can point the configuration at another port after SetUp; each
  // call writes the passphrase file and the configuration anew.
  static void configure(std::uint16_t port) {
    std::filesystem::create_directories("Tupmz");
    std::filesystem::create_directories("runtime");
    std::ofstream(runtime_config::PASSPHRASE_FILE) << "secret\n";
    const runtime_config::ClientRuntimeConfig config{"0.1.5", port, 5, "https://h/update.json"};
    ASSERT_TRUE(runtime_config::write_encrypted_config(runtime_config::RUNTIME_CONFIG_FILE, config,
                                                       "secret"));
  }

  // The outermost message of an exchange whose service answers `bytes`.
  std::string outcome_of(std::string bytes, ExchangeLimits limits = {}) {
    service_->set_action(ServiceAction::answer(std::move(bytes)));
    return outcome(limits);
  }
  std::string outcome(ExchangeLimits limits = {}) {
    auto decision = request_execution("app", {}, limits);
    if (!decision) return decision.error().display();
    return std::string("allowed=") + (decision->allowed ? "true" : "false") +
           " profile=" + decision->profile_id.value_or("<none>") + " reason=" + decision->reason;
  }

  zelvorin::testing::ScopedWorkingFolder folder_;
  std::unique_ptr<ExecutionServiceFixture> service_;
};

TEST_F(ExchangeTest, RequestLineIsCompactJsonEndedByALineFeed) {
  ASSERT_TRUE(
      request_execution("C:\\Tools\\app.exe", {"-v", "say \"hi\"", "t\tn\nc\x01\x7F/\xC3\xA9"}));
  ASSERT_TRUE(request_execution("", {}));
  const std::vector<std::string> expected = {
      R"({"executablePath":"C:\\Tools\\app.exe","args":["-v","say \"hi\"",)"
      R"("t\tn\nc\u0001)"
      "\x7F/\xC3\xA9"
      R"("],"requestedBy":")" +
          kUser + "\"}\n",
      R"({"executablePath":"","args":[],"requestedBy":")" + kUser + "\"}\n",
  };
  EXPECT_EQ(service_->requests(), expected);
}

TEST_F(ExchangeTest, AcceptedAnswers) {
  // Accepted: a \r\n ending or white space around the JSON, a null profileId, the array form in
  // the order allowed, profileId, reason, unknown fields at any depth, and escapes in the reason;
  // text after the first line is never read.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"allowed\":true,\"reason\":\"ok\"}\n", "allowed=true profile=<none> reason=ok"},
      {"{\"allowed\":false,\"reason\":\"no\"}\r\n", "allowed=false profile=<none> reason=no"},
      {"{\"allowed\":true,\"profileId\":null,\"reason\":\"r\"}",
       "allowed=true profile=<none> reason=r"},
      {" \t{\"allowed\":true,\"profileId\":\"p\",\"reason\":\"r\"} \t\n",
       "allowed=true profile=p reason=r"},
      {"[false,null,\"r\"]\n", "allowed=false profile=<none> reason=r"},
      {"{\"allowed\":true,\"reason\":\"r\"}\nsecond line\n",
       "allowed=true profile=<none> reason=r"},
      {"{\"x\":[[[{\"y\":{}}]]],\"allowed\":true,\"reason\":\"r\"}\n",
       "allowed=true profile=<none> reason=r"},
      {"{\"allowed\":true,\"reason\":\"a \\\"b\\\"\\nc\"}\n",
       "allowed=true profile=<none> reason=a \"b\"\nc"},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(outcome_of(answer), expected) << answer;
}

TEST_F(ExchangeTest, RefusedAnswersShowTheReadersMessage) {
  // Refused: only the first line counts, so a leading empty line ends input at column 0. A byte
  // order mark is not skipped, field names are case-sensitive and must appear once, and types must
  // match. The array form needs exactly three elements, anything after the value fails, and
  // invalid UTF-8 is reported without a position.
  const std::pair<std::string, std::string> cases[] = {
      {"\n{\"allowed\":true,\"reason\":\"r\"}\n", "EOF while parsing a value at line 1 column 0"},
      {"hello\n", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{\"allowed\":true,\"reason\":\"r\"}\n", "expected value at line 1 column 1"},
      {"{\"allowed\":true}\n", "missing field `reason` at line 1 column 16"},
      {"{\"reason\":\"r\"}\n", "missing field `allowed` at line 1 column 14"},
      {"{\"Allowed\":true,\"reason\":\"r\"}\n", "missing field `allowed` at line 1 column 29"},
      {"{\"allowed\":true,\"allowed\":true,\"reason\":\"r\"}\n",
       "duplicate field `allowed` at line 1 column 25"},
      {"{\"allowed\":\"true\",\"reason\":\"x\"}\n",
       "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {"{\"allowed\":true,\"reason\":5}\n",
       "invalid type: integer `5`, expected a string at line 1 column 26"},
      {"\"yes\"\n",
       "invalid type: string \"yes\", expected struct ExecutionDecision at line 1 column 5"},
      {"[true]\n",
       "invalid length 1, expected struct ExecutionDecision with 3 elements at line 1 column 6"},
      {"[true,null,\"r\",1]\n", "trailing characters at line 1 column 16"},
      {"{\"allowed\":true,\"reason\":\"r\"}{}\n", "trailing characters at line 1 column 30"},
      {"{\"allowed\":true,\"reason\":\"r\"} x\n", "trailing characters at line 1 column 31"},
      {"{\"allowed\":true,\"reason\":\"\xFF\"}\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(outcome_of(answer), expected) << answer;
}

TEST_F(ExchangeTest, ServiceThatClosesOrResets) {
  // A close with no answer reads as an empty line and fails in the decoder, while a reset passes
  // up as the system's own error.
  service_->set_action(ServiceAction::close_at_once());
  EXPECT_EQ(outcome(), "EOF while parsing a value at line 1 column 0");
  service_->set_action(ServiceAction::reset());
  EXPECT_EQ(outcome(), "Connection reset by peer (os error 104)");
}

TEST_F(ExchangeTest, WaitsAndLengthAreBounded) {
  ExchangeLimits limits;
  limits.answer_timeout = 300ms;
  // The service never answers, so only the 300 ms answer limit can end the wait; the 5 s bound
  // shows that this limit, and no longer wait, ended it.
  service_->set_action(ServiceAction::never_answer());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(limits),
            "temps d'espera esgotat esperant la resposta de " + service_->address());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  limits.max_answer_bytes = 65536;
  // An answer that never ends its line goes past max_answer_bytes and gets the client's own length
  // message.
  service_->set_action(ServiceAction::endless_answer());
  EXPECT_EQ(outcome(limits), "resposta del servei massa llarga, limit de bytes 65536");
}

TEST_F(ExchangeTest, SendingIsBounded) {
  // A listener that never accepts: the kernel completes the connection, but
  // nobody reads, so a request larger than the socket buffers stalls.
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A zeroed address has port 0, so bind lets the kernel pick a free port, which getsockname then
  // reads back for the configuration.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  configure(ntohs(address.sin_port));

  ExchangeLimits limits;
  limits.send_timeout = 300ms;
  // 64 << 20 is 67,108,864 bytes in one argument, far more than the socket buffers hold without a
  // reader, so write_all blocks until the 300 ms send limit.
  auto stalled = request_execution("app", {std::string(64 << 20, 'a')}, limits);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(), "temps d'espera esgotat enviant la peticio a 127.0.0.1:" +
                                           std::to_string(ntohs(address.sin_port)));
}

TEST_F(ExchangeTest, NoServiceListening) {
  const std::uint16_t port = service_->port();
  service_.reset();
  auto decision = request_execution("app", {});
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().display(),
            "no s'ha pogut connectar a 127.0.0.1:" + std::to_string(port));
  // The context message hides nothing: the system error under it is still ECONNREFUSED.
  EXPECT_EQ(decision.error().os_error(), ECONNREFUSED);
}

TEST_F(ExchangeTest, NoConfigurationMeansNoConnection) {
  // With no passphrase file, and then with a wrong passphrase, the configuration cannot be loaded;
  // since loading comes before connecting, the service receives no request.
  std::filesystem::remove(runtime_config::PASSPHRASE_FILE);
  EXPECT_EQ(outcome(), "no s'ha pogut llegir passphrase local");
  std::ofstream(runtime_config::PASSPHRASE_FILE) << "other";
  EXPECT_EQ(outcome(), "no s'ha pogut desxifrar la configuracio");
  EXPECT_TRUE(service_->requests().empty());
}

// Counts this process's open descriptors; a descriptor that the iteration itself holds appears in
// both counts alike, so comparing them cancels it.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST_F(ExchangeTest, ThousandExchangesLeakNothing) {
  // The service runs in this process, and the client has its answer before
  // the service has closed its end: each count waits for that close.
  ASSERT_EQ(outcome(), "allowed=true profile=<none> reason=ok");  // Warm up.
  // Descriptors that stay open after a first exchange exist before the baseline is taken, and
  // waiting for the warm-up's close keeps the service's end of that connection out of the count.
  ASSERT_TRUE(service_->wait_for_closed_connections(1, 30s));
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(outcome(), "allowed=true profile=<none> reason=ok") << i;
  }
  // 1001 is the warm-up plus the thousand; waiting for every close before counting keeps the
  // service's still-open ends from looking like a leak.
  ASSERT_TRUE(service_->wait_for_closed_connections(1001, 30s));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(service_->requests().size(), 1001u);
}

}  // namespace
}  // namespace zelvorin::client
