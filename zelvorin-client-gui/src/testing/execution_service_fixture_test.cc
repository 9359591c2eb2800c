#include "testing/execution_service_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelvorin/platform/tcp_stream.h"

namespace zelvorin::client::testing {
namespace {

using namespace std::chrono_literals;
using platform::LineReader;
using platform::TcpStream;
using Clock = std::chrono::steady_clock;

constexpr auto kGenerous = 5s;
constexpr std::size_t kNoLimit = 1 << 20;

std::unique_ptr<ExecutionServiceFixture> start_service(ServiceAction action) {
  auto service = ExecutionServiceFixture::start(std::move(action));
  if (!service) {
    ADD_FAILURE() << service.error().display();
    return nullptr;
  }
  return std::move(*service);
}

// One client exchange: connect, send `request`, read one line.
[[nodiscard]] Result<std::string> ask(const ExecutionServiceFixture& service,
                                      std::string_view request,
                                      std::chrono::milliseconds read_timeout = kGenerous,
                                      std::size_t max_bytes = kNoLimit) {
  Result<TcpStream> stream = TcpStream::connect(service.address(), kGenerous);
  if (!stream) return fail(std::move(stream.error()));
  if (Status written = stream->write_all(request, kGenerous); !written) {
    return fail(std::move(written.error()));
  }
  return LineReader(*stream).read_line(max_bytes, read_timeout);
}

std::size_t entries_of(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// The entries of `folder` once they number `expected`, or after a generous
// wait if they never do. A thread that has been joined can still be listed
// for a moment while the kernel finishes its exit.
std::size_t entries_once_settled(const char* folder, std::size_t expected) {
  const Clock::time_point deadline = Clock::now() + kGenerous;
  std::size_t count = entries_of(folder);
  while (count != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    count = entries_of(folder);
  }
  return count;
}

TEST(ExecutionServiceFixtureTest, AnswersAndRecordsTheExactRequestBytes) {
  std::mutex mutex;
  std::vector<std::string> observed;
  auto started =
      ExecutionServiceFixture::start(ServiceAction::answer("{\"allowed\":true}\r\nnever read\n"),
                                     {.port = 0, .on_request = [&](std::string_view request) {
                                        std::lock_guard lock(mutex);
                                        observed.emplace_back(request);
                                      }});
  ASSERT_TRUE(started) << started.error().display();
  ExecutionServiceFixture& service = **started;
  EXPECT_NE(service.port(), 0);

  const std::string first = "{\"executablePath\":\"C:\\\\Tools\\\\app.exe\",\"args\":[]}\n";
  Result<std::string> answer = ask(service, first);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "{\"allowed\":true}\r\n");

  // Bytes after the line feed are no part of the request.
  service.set_action(ServiceAction::answer("{\"allowed\":false}"));
  answer = ask(service, "second \xC3\xA8\nafter the line");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "{\"allowed\":false}");

  const std::vector<std::string> expected = {first, "second \xC3\xA8\n"};
  EXPECT_EQ(service.requests(), expected);
  std::lock_guard lock(mutex);
  EXPECT_EQ(observed, expected);
}

TEST(ExecutionServiceFixtureTest, CloseAtOnceIsAlwaysAnOrderlyEndOfStream) {
  // The request usually arrives before the service closes; a close that
  // turned into a reset would show up in some of these rounds.
  auto service = start_service(ServiceAction::close_at_once());
  ASSERT_TRUE(service);
  for (int round = 0; round < 100; ++round) {
    Result<std::string> answer = ask(*service, "{}\n");
    ASSERT_TRUE(answer) << "round " << round << ": " << answer.error().display();
    EXPECT_EQ(*answer, "") << "round " << round;
  }
  EXPECT_TRUE(service->requests().empty());
}

TEST(ExecutionServiceFixtureTest, NeverAnswerHoldsTheConnectionUntilStopped) {
  auto service = start_service(ServiceAction::never_answer());
  ASSERT_TRUE(service);
  Result<TcpStream> stream = TcpStream::connect(service->address(), kGenerous);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write_all("{}\n", kGenerous));
  LineReader reader(*stream);
  Result<std::string> answer = reader.read_line(kNoLimit, 200ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().os_error(), ETIMEDOUT);
  EXPECT_EQ(service->requests(), std::vector<std::string>{"{}\n"});

  const Clock::time_point start = Clock::now();
  service.reset();
  EXPECT_LT(Clock::now() - start, kGenerous);
  answer = reader.read_line(kNoLimit, kGenerous);  // The stop closed the connection.
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "");
}

TEST(ExecutionServiceFixtureTest, EndlessAnswerSendsNoLineFeedAndEndsWhenTheClientCloses) {
  auto service = start_service(ServiceAction::endless_answer());
  ASSERT_TRUE(service);
  Result<std::string> answer = ask(*service, "{}\n", kGenerous, 100000);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().os_error(), EMSGSIZE);

  // Connections are served one at a time, so this one is answered only once
  // the endless answer has noticed that its client went away.
  service->set_action(ServiceAction::answer("{}\n"));
  answer = ask(*service, "{}\n");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "{}\n");
}

TEST(ExecutionServiceFixtureTest, ResetMakesTheClientReadFail) {
  auto service = start_service(ServiceAction::reset());
  ASSERT_TRUE(service);
  Result<std::string> answer = ask(*service, "{}\n");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "Connection reset by peer (os error 104)");
  EXPECT_EQ(service->requests(), std::vector<std::string>{"{}\n"});
}

TEST(ExecutionServiceFixtureTest, StopsPromptlyAndLeavesNoThreadOrDescriptor) {
  // ThreadSanitizer starts a thread of its own when the process first starts
  // one; a service started and stopped before counting puts it in the count.
  ASSERT_TRUE(start_service(ServiceAction::answer("{}\n")));
  const std::size_t descriptors = entries_of("/proc/self/fd");
  const std::size_t threads = entries_of("/proc/self/task");
  for (int round = 0; round < 20; ++round) {
    auto service = start_service(ServiceAction::answer("{}\n"));
    ASSERT_TRUE(service);
    ASSERT_TRUE(ask(*service, "{}\n"));
    // A client that connects and sends nothing keeps the service waiting
    // for its request line when the stop comes.
    Result<TcpStream> idle = TcpStream::connect(service->address(), kGenerous);
    ASSERT_TRUE(idle);
    // Promptly means well before the 10 s the service would otherwise give
    // the idle client to send its request.
    const Clock::time_point start = Clock::now();
    service.reset();
    EXPECT_LT(Clock::now() - start, kGenerous);
  }
  EXPECT_EQ(entries_once_settled("/proc/self/fd", descriptors), descriptors);
  EXPECT_EQ(entries_once_settled("/proc/self/task", threads), threads);
}

TEST(ExecutionServiceFixtureTest, StartFailsOnAPortInUse) {
  auto first = start_service(ServiceAction::never_answer());
  ASSERT_TRUE(first);
  auto second = ExecutionServiceFixture::start(ServiceAction::never_answer(),
                                               {.port = first->port(), .on_request = {}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "cannot listen on " + first->address());
  EXPECT_EQ(second.error().os_error(), EADDRINUSE);
}

}  // namespace
}  // namespace zelvorin::client::testing
