#include "zelvorin/client/console_logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_lines.h"
#include "testing/scratch_directory.h"

namespace zelvorin::client {
namespace {

using namespace std::chrono;

// 2024-02-29T13:05:09.042007Z, a leap day with small values in every part.
const system_clock::time_point kSample =
    sys_days{year{2024} / 2 / 29} + 13h + 5min + 9s + 42007us + 999ns;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(FormatLogLineTest, EveryShownLevelWithAndWithoutColour) {
  struct Case {
    Level level;
    const char* plain;
    const char* coloured;
  };
  const Case cases[] = {
      {Level::kInfo, " INFO", "\x1b[32m INFO"},
      {Level::kWarn, " WARN", "\x1b[33m WARN"},
      {Level::kError, "ERROR", "\x1b[31mERROR"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line(kSample, c.level, "hola", {}, false),
              std::string("2024-02-29T13:05:09.042007Z ") + c.plain + " hola\n");
    EXPECT_EQ(
        format_log_line(kSample, c.level, "hola", {}, true),
        std::string("\x1b[2m2024-02-29T13:05:09.042007Z\x1b[0m ") + c.coloured + "\x1b[0m hola\n");
  }
  // The filter drops these before formatting; they have no text to show.
  for (Level level : {Level::kTrace, Level::kDebug}) {
    EXPECT_DEATH((void)format_log_line(kSample, level, "hola", {}, false), "");
  }
}

TEST(FormatLogLineTest, TimeStampIsUtcWithMicrosecondsTruncated) {
  struct Case {
    system_clock::time_point when;
    const char* stamp;
  };
  const Case cases[] = {
      {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00.000000Z"},
      // The last nanosecond of a year must not round up into the next one.
      {sys_days{year{2023} / 12 / 31} + 23h + 59min + 59s + 999999999ns,
       "2023-12-31T23:59:59.999999Z"},
      // Before 1970 the fraction still counts forward from the second.
      {sys_days{year{1970} / 1 / 1} - 500ms, "1969-12-31T23:59:59.500000Z"},
      {sys_days{year{2038} / 1 / 19} + 3h + 14min + 8s + 1us, "2038-01-19T03:14:08.000001Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line(c.when, Level::kInfo, "m", {}, false),
              std::string(c.stamp) + "  INFO m\n");
  }
}

TEST(FormatLogLineTest, FieldsInOrderWithValuesUnchangedAndLogFieldsHidden) {
  const std::vector<Field> fields = {
      {"allowed", false},
      {"log.target", "https"},
      {"reason", "a \"quoted\" text\nsecond line"},
      {"empty", ""},
      {"log.file", std::string_view("src/https.cc")},
      {"ok", true},
      {"logger", "shown: only the prefix log. hides"},
  };
  EXPECT_EQ(format_log_line(kSample, Level::kInfo, "resposta del servei", fields, false),
            "2024-02-29T13:05:09.042007Z  INFO resposta del servei allowed=false"
            " reason=a \"quoted\" text\nsecond line empty= ok=true"
            " logger=shown: only the prefix log. hides\n");
  const std::vector<Field> one = {{"allowed", true}};
  EXPECT_EQ(format_log_line(kSample, Level::kInfo, "m", one, true),
            "\x1b[2m2024-02-29T13:05:09.042007Z\x1b[0m \x1b[32m INFO\x1b[0m m"
            " \x1b[3mallowed\x1b[0m\x1b[2m=\x1b[0mtrue\n");
}

TEST(ColourWantedTest, OnlyANonEmptyUnicodeNoColorTurnsColourOff) {
  EXPECT_TRUE(colour_wanted(nullptr));
  EXPECT_TRUE(colour_wanted(""));
  EXPECT_TRUE(colour_wanted("\xff\xfe"));  // Not valid Unicode.
  EXPECT_FALSE(colour_wanted("1"));
  EXPECT_FALSE(colour_wanted("0"));
  EXPECT_FALSE(colour_wanted(" "));
}

class ConsoleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  zelvorin::testing::ScratchDirectory scratch_;
  std::string path_ = scratch_ / "log";
  int fd_ = -1;
};

TEST_F(ConsoleLoggerTest, InfoFilterDropsDebugAndTrace) {
  ConsoleLogger logger(fd_, false);
  for (Level level : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    logger.log(level, "m", {});
  }
  EXPECT_EQ(testing::mask_timestamps(read_all(path_)),
            "<TS>  INFO m\n<TS>  WARN m\n<TS> ERROR m\n");
}

TEST(ConsoleLoggerThreadsTest, LinesOfConcurrentThreadsNeverMix) {
  // Standard output as a pipe, with lines far longer than the pipe's atomic
  // write size: the kernel may split such a write, and only the logger's lock
  // keeps the pieces of one line together.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[1024];  // Small reads keep the pipe full and writes split.
    ssize_t got;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, got);
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  constexpr std::size_t kLength = 20000;
  {
    ConsoleLogger logger(ends[1], true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        const std::string message(kLength, static_cast<char>('a' + t));
        const std::vector<Field> fields = {{"thread", std::string(1, static_cast<char>('0' + t))}};
        for (int i = 0; i < kLines; ++i) logger.log(Level::kInfo, message, fields);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);

  std::istringstream lines(testing::mask_timestamps(received));
  std::string line;
  int per_thread[kThreads] = {};
  while (std::getline(lines, line)) {
    const char digit = line.back();
    ASSERT_TRUE(digit >= '0' && digit < '0' + kThreads) << line.substr(0, 80);
    const char letter = static_cast<char>(digit - '0' + 'a');
    ASSERT_EQ(line, "\x1b[2m<TS>\x1b[0m \x1b[32m INFO\x1b[0m " + std::string(kLength, letter) +
                        " \x1b[3mthread\x1b[0m\x1b[2m=\x1b[0m" + digit);
    ++per_thread[digit - '0'];
  }
  EXPECT_THAT(per_thread, ::testing::Each(kLines));
}

// install_console_logger() changes the whole process and may run only once,
// so these tests run it in a child process: gtest's death-test fork, in its
// default style, where the child shares the parent's fixture (its folder).
class InstalledLoggerTest : public ::testing::Test {
 protected:
  zelvorin::testing::ScratchDirectory scratch_;
};

TEST_F(InstalledLoggerTest, ForwardedRecordsShowLevelAndMessageOnly) {
  const std::string path = scratch_ / "out";
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::setenv("NO_COLOR", "1", 1);
        install_console_logger();
        platform::log_event(Level::kTrace, "tls", "trace record");
        platform::log_event(Level::kDebug, "https", "debug record");
        platform::log_event(Level::kInfo, "https", "info record");
        platform::log_event(Level::kWarn, "tls", "warn record");
        platform::log_event(Level::kError, "https", "error record");
        platform::log_event(Level::kDebug, kClientLogTarget, "own debug");
        log_info("own info", {{"n", "v"}});
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(testing::mask_timestamps(read_all(path)),
            "<TS>  INFO info record\n"
            "<TS>  WARN warn record\n"
            "<TS> ERROR error record\n"
            "<TS>  INFO own info n=v\n");
}

TEST_F(InstalledLoggerTest, FailedWriteIsReportedOncePerLineAndWorkGoesOn) {
  // A full device and a pipe whose reader is gone (which would raise SIGPIPE
  // if main did not ignore it before installing the logger).
  const char* failures[] = {"No space left on device \\(os error 28\\)",
                            "Broken pipe \\(os error 32\\)"};
  for (int i = 0; i < 2; ++i) {
    const std::string report = std::string(
                                   "zelvorin-client-gui: failed to write a log line to standard "
                                   "output: ") +
                               failures[i] + "\n";
    EXPECT_EXIT(
        {
          if (i == 0) {
            ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO);
          } else {
            int ends[2];
            if (::pipe(ends) != 0) ::_exit(2);
            ::close(ends[0]);
            ::dup2(ends[1], STDOUT_FILENO);
          }
          ::signal(SIGPIPE, SIG_IGN);
          install_console_logger();
          if (platform::exit_code_after_log(0) != 0) ::_exit(3);
          log_info("first");
          log_info("second");
          [[maybe_unused]] const auto written = ::write(STDERR_FILENO, "still running\n", 14);
          // Once a line is lost, a success ends as a failure; a failure's own
          // code stays.
          if (platform::exit_code_after_log(7) != 7) ::_exit(4);
          platform::flush_log_and_exit(0);
        },
        ::testing::ExitedWithCode(1), "^(" + report + "){2}still running\n$");
  }
}

}  // namespace
}  // namespace zelvorin::client
