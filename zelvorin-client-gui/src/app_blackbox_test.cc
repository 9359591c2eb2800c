// The built client run as a user runs it: a fresh working folder, a chosen
// environment, and its standard output, standard error and exit code compared
// byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/broken_openssl_config.h"
#include "testing/execution_service_fixture.h"
#include "testing/log_lines.h"
#include "testing/run_program.h"
#include "testing/scratch_directory.h"
#include "zelvorin/client/app.h"
#include "zelvorin/platform/sha256.h"
#include "zelvorin/platform/user.h"
#include "zelvorin/runtime_config/encrypted_config.h"

namespace zelvorin::client {
namespace {

using testing::mask_timestamps;
using ::testing::MatchesRegex;
using testing::ProgramRun;

const std::string kPlainDefaultPath =
    "<TS>  INFO zelvorin-client-gui (esquelet) en execucio\n"
    "<TS>  INFO accions disponibles: init-config | request-run <exe> [args...]\n";
const std::string kColouredDefaultPath =
    "\x1b[2m<TS>\x1b[0m \x1b[32m INFO\x1b[0m zelvorin-client-gui (esquelet) en execucio\n"
    "\x1b[2m<TS>\x1b[0m \x1b[32m INFO\x1b[0m accions disponibles: init-config | request-run "
    "<exe> [args...]\n";

class ClientProgramTest : public ::testing::Test {
 protected:
  ProgramRun run(std::vector<std::string> args, std::vector<std::string> env,
                 testing::StandardOutput output = testing::StandardOutput::kPipe) {
    env.push_back("PATH=/usr/bin:/bin");
    return testing::run_program({.program = ZELVORIN_CLIENT_EXE,
                                 .args = std::move(args),
                                 .env = std::move(env),
                                 .working_folder = scratch_.path(),
                                 .standard_output = output});
  }

  zelvorin::testing::ScratchDirectory scratch_;
};

TEST_F(ClientProgramTest, AnythingButAnActionTakesTheDefaultPathSilently) {
  const std::vector<std::vector<std::string>> arg_lists = {
      {},
      {"--help"},
      {"INIT-CONFIG"},
      {"init-config "},
      {" request-run"},
      {"request-run\n"},
      {""},
      {"status", "init-config"},  // Only the first word names an action.
  };
  for (const auto& args : arg_lists) {
    const ProgramRun result = run(args, {"NO_COLOR=1"});
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(mask_timestamps(result.out), kPlainDefaultPath) << result;
    EXPECT_EQ(result.err, "") << result;
  }
}

TEST_F(ClientProgramTest, ColourEscapesFollowNoColor) {
  struct Case {
    std::vector<std::string> env;
    bool coloured;
  };
  // Standard output is a pipe here, never a terminal: colour does not care.
  const Case cases[] = {
      {{}, true},
      {{"NO_COLOR="}, true},
      {{"NO_COLOR=\xff"}, true},  // Not valid Unicode, so not set.
      {{"NO_COLOR=1"}, false},
      {{"NO_COLOR=false"}, false},
  };
  for (const Case& c : cases) {
    const ProgramRun result = run({}, c.env);
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(mask_timestamps(result.out), c.coloured ? kColouredDefaultPath : kPlainDefaultPath)
        << result;
  }
}

TEST_F(ClientProgramTest, TimeStampIsTheCurrentUtcTime) {
  // A time zone twelve hours away from UTC, so local time cannot pass.
  const ProgramRun result = run({}, {"NO_COLOR=1", "TZ=NZST-12"});
  int year, month, day, hour, minute, second, micros;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &year, &month, &day,
                        &hour, &minute, &second, &micros),
            7)
      << result;
  tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  const auto logged = std::chrono::system_clock::from_time_t(::timegm(&fields));
  // Wide enough for a slow machine, narrow enough to catch local time.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - logged), std::chrono::minutes(5))
      << result;
}

TEST_F(ClientProgramTest, RequestRunWithoutExecutablePathFails) {
  // Colour is on, and the error line still carries none.
  const ProgramRun result = run({"request-run"}, {});
  EXPECT_EQ(result.exit_code, 1) << result;
  EXPECT_EQ(result.out, "") << result;
  EXPECT_EQ(result.err, "error: cal indicar executable path\n") << result;
}

TEST_F(ClientProgramTest, FailedActionsWriteOneErrorLineAndNoBanner) {
  // The working folder holds no passphrase file, so none of these can succeed.
  const std::vector<std::vector<std::string>> arg_lists = {
      {"init-config"},
      {"init-config", "--force", "x"},
      {"request-run", "/usr/bin/true", "-v"},
      {"request-run", ""},
  };
  for (const auto& args : arg_lists) {
    const ProgramRun result = run(args, {});
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(result.exit_code, 1) << result;
    EXPECT_EQ(result.out, "") << result;
    EXPECT_THAT(result.err, MatchesRegex("error: [^\n\x1b]+\n")) << result;
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "runtime"));
  }
}

// A working folder set up as a user would: a passphrase file, and for the
// request road a configuration that points at a real local service.
class ClientWorkflowTest : public ClientProgramTest {
 protected:
  void write_passphrase(const std::string& text) {
    std::filesystem::create_directories(scratch_ / "Tupmz");
    std::ofstream(scratch_ / runtime_config::PASSPHRASE_FILE, std::ios::binary) << text;
  }
  std::string config_path() const { return scratch_ / runtime_config::RUNTIME_CONFIG_FILE; }
  void configure_port(std::uint16_t port) {
    write_passphrase("secret\n");
    std::filesystem::create_directories(scratch_ / "runtime");
    ASSERT_TRUE(runtime_config::write_encrypted_config(
        config_path(), {"0.1.5", port, 5, "https://h/update/update.json"}, "secret"));
  }
  std::unique_ptr<testing::ExecutionServiceFixture> start_service(std::string answer) {
    auto service =
        testing::ExecutionServiceFixture::start(testing::ServiceAction::answer(std::move(answer)));
    EXPECT_TRUE(service) << service.error().display();
    return service ? std::move(*service) : nullptr;
  }
};

TEST_F(ClientWorkflowTest, InitConfigWritesTheBuiltInSettings) {
  write_passphrase("  correct horse battery staple\r\n");
  const ProgramRun first = run({"init-config"}, {"NO_COLOR=1"});
  EXPECT_EQ(first.exit_code, 0) << first;
  EXPECT_EQ(mask_timestamps(first.out), "<TS>  INFO configuracio runtime generada\n") << first;
  EXPECT_EQ(first.err, "") << first;
  const runtime_config::ClientRuntimeConfig expected{"0.1.5", 18444, 5,
                                                     std::string(UPDATE_MANIFEST_URL)};
  auto config =
      runtime_config::read_encrypted_config(config_path(), "correct horse battery staple");
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(*config, expected);
  std::ifstream in(config_path(), std::ios::binary);
  const std::string first_file((std::istreambuf_iterator<char>(in)), {});

  // Again, with arguments that change nothing: the file is replaced.
  const ProgramRun second = run({"init-config", "--port", "1"}, {"NO_COLOR=1"});
  EXPECT_EQ(second.exit_code, 0) << second;
  std::ifstream again(config_path(), std::ios::binary);
  const std::string second_file((std::istreambuf_iterator<char>(again)), {});
  EXPECT_NE(first_file, second_file);
  EXPECT_EQ(runtime_config::read_encrypted_config(config_path(), "correct horse battery staple")
                .value_or(runtime_config::ClientRuntimeConfig{}),
            expected);

  // Neither the passphrase, its key nor the plaintext shows anywhere.
  for (const ProgramRun& run : {first, second}) {
    for (const std::string& secret :
         {std::string("horse"), platform::sha256_hex("correct horse battery staple"),
          runtime_config::serialize_client_runtime_config(expected)}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos);
      EXPECT_EQ(run.err.find(secret), std::string::npos);
      EXPECT_EQ(second_file.find(secret), std::string::npos);
    }
  }
}

TEST_F(ClientWorkflowTest, InitConfigFailures) {
  const ProgramRun missing = run({"init-config"}, {});
  EXPECT_EQ(missing.exit_code, 1) << missing;
  EXPECT_EQ(missing.err, "error: no s'ha pogut llegir passphrase local\n") << missing;
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "runtime"));

  write_passphrase("secret\xff");
  EXPECT_EQ(run({"init-config"}, {}).err, "error: no s'ha pogut llegir passphrase local\n");

  write_passphrase("secret");
  std::ofstream(scratch_ / "runtime") << "a plain file";
  const ProgramRun blocked = run({"init-config"}, {});
  EXPECT_EQ(blocked.exit_code, 1) << blocked;
  EXPECT_EQ(blocked.out, "") << blocked;
  EXPECT_EQ(blocked.err, "error: no s'ha pogut crear runtime/\n") << blocked;
}

// runtime/ is held to the self-update's folder rule, with its words: a
// configuration written where the update would refuse its folders, or where
// another account could change them, is refused. Nothing is written.
TEST_F(ClientWorkflowTest, InitConfigRefusesTheFoldersTheUpdateRefuses) {
  write_passphrase("secret");
  const std::string runtime = scratch_ / "runtime";
  const std::string here = std::filesystem::canonical(scratch_.path()).string();
  const struct {
    std::string why;
    std::function<int()> plant;  // 0, or -1 with errno set.
    std::string error;
  } cases[] = {
      {"runtime a symbolic link",
       [&] {
         return ::mkdir((scratch_ / "elsewhere").c_str(), 0700) |
                ::symlink("elsewhere", runtime.c_str());
       },
       "enllac simbolic en lloc de carpeta runtime"},
      {"runtime open to all",
       [&] { return ::mkdir(runtime.c_str(), 0700) | ::chmod(runtime.c_str(), 0777); },
       "carpeta escrivible per altres comptes runtime"},
      {"runtime another account's",
       [&] { return ::mkdir(runtime.c_str(), 0700) | ::chown(runtime.c_str(), 65534, 65534); },
       "carpeta d'un altre compte runtime"},
      {"the working folder open to all", [&] { return ::chmod(scratch_.path().c_str(), 0777); },
       "carpeta escrivible per altres comptes " + here},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0700), 0);
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(scratch_ / "elsewhere");
    if (c.plant() != 0) {
      if (errno == EPERM && ::geteuid() != 0) continue;  // Giving a folder away needs root.
      FAIL() << std::strerror(errno);
    }
    const ProgramRun refused = run({"init-config"}, {});
    EXPECT_EQ(refused.exit_code, 1) << refused;
    EXPECT_EQ(refused.out, "") << refused;
    EXPECT_EQ(refused.err, "error: " + c.error + "\n") << refused;
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "elsewhere/client-config.enc.json"));
  }
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0700), 0);
}

// runtime/ is made for its owner alone whatever the umask the client runs
// with; one that exists keeps its mode.
TEST_F(ClientWorkflowTest, InitConfigMakesRuntimeForItsOwnerOnly) {
  write_passphrase("secret");
  auto mode_of_runtime = [&] {
    struct stat info;
    return ::lstat((scratch_ / "runtime").c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  };
  const mode_t old_umask = ::umask(0);  // The client inherits it.
  const ProgramRun fresh = run({"init-config"}, {});
  const mode_t fresh_mode = mode_of_runtime();
  std::filesystem::remove_all(scratch_ / "runtime");
  ::mkdir((scratch_ / "runtime").c_str(), 0755);
  const ProgramRun existing = run({"init-config"}, {});
  ::umask(old_umask);
  EXPECT_EQ(fresh.exit_code, 0) << fresh;
  EXPECT_EQ(fresh_mode, 0700u);
  EXPECT_EQ(existing.exit_code, 0) << existing;
  EXPECT_EQ(mode_of_runtime(), 0755u);
  EXPECT_TRUE(runtime_config::read_encrypted_config(config_path(), "secret"));
}

TEST_F(ClientWorkflowTest, BlankPassphraseIsTheEmptyPassphrase) {
  write_passphrase(" \t\r\n");
  ASSERT_EQ(run({"init-config"}, {}).exit_code, 0);
  EXPECT_TRUE(runtime_config::read_encrypted_config(config_path(), ""));
}

TEST_F(ClientWorkflowTest, RequestRunLogsTheDecision) {
  auto service =
      start_service("{\"allowed\":false,\"profileId\":\"p\",\"reason\":\"no \\\"permes\\\"\"}\n");
  ASSERT_TRUE(service);
  configure_port(service->port());
  const ProgramRun result = run({"request-run", "x", "a", "b", "c"}, {"NO_COLOR=1"});
  EXPECT_EQ(result.exit_code, 0) << result;
  EXPECT_EQ(mask_timestamps(result.out),
            "<TS>  INFO resposta del servei allowed=false reason=no \"permes\"\n")
      << result;
  EXPECT_EQ(result.err, "") << result;
  const std::string user = platform::current_user_name().value_or("unknown");
  EXPECT_THAT(
      service->requests(),
      ::testing::ElementsAre(R"({"executablePath":"x","args":["a","b","c"],"requestedBy":")" +
                             user + "\"}\n"));

  const ProgramRun coloured = run({"request-run", ""}, {});
  EXPECT_EQ(mask_timestamps(coloured.out),
            "\x1b[2m<TS>\x1b[0m \x1b[32m INFO\x1b[0m resposta del servei \x1b[3mallowed\x1b[0m"
            "\x1b[2m=\x1b[0mfalse \x1b[3mreason\x1b[0m\x1b[2m=\x1b[0mno \"permes\"\n")
      << coloured;
  EXPECT_EQ(service->requests().back(),
            R"({"executablePath":"","args":[],"requestedBy":")" + user + "\"}\n");
}

TEST_F(ClientWorkflowTest, RequestRunErrorsReachTheUserVerbatim) {
  auto service = start_service("{\"allowed\":\"true\",\"reason\":\"x\"}\n");
  ASSERT_TRUE(service);
  configure_port(service->port());
  const ProgramRun refused = run({"request-run", "x"}, {});
  EXPECT_EQ(refused.exit_code, 1) << refused;
  EXPECT_EQ(refused.out, "") << refused;
  EXPECT_EQ(refused.err,
            "error: invalid type: string \"true\", expected a boolean at line 1 column 17\n");

  const ProgramRun not_utf8 = run({"request-run", "x", "\xff"}, {});
  EXPECT_EQ(not_utf8.exit_code, 1) << not_utf8;
  EXPECT_EQ(not_utf8.err, "error: els arguments han de ser text UTF-8\n") << not_utf8;
  EXPECT_EQ(service->requests().size(), 1u);

  const std::uint16_t port = service->port();
  service.reset();
  const ProgramRun unreachable = run({"request-run", "x"}, {});
  EXPECT_EQ(unreachable.exit_code, 1) << unreachable;
  EXPECT_EQ(unreachable.err,
            "error: no s'ha pogut connectar a 127.0.0.1:" + std::to_string(port) + "\n");
}

TEST_F(ClientWorkflowTest, OpenSslConfigurationOfTheEnvironmentIsNeverLoaded) {
  // Loaded, this file would fail every digest and cipher: the passphrase's
  // key, the encryption and the integrity digest alike.
  const std::string broken = scratch_ / "broken.cnf";
  std::ofstream(broken) << zelvorin::testing::kBrokenOpenSslConfig;
  write_passphrase("secret");
  const ProgramRun written = run({"init-config"}, {"NO_COLOR=1", "OPENSSL_CONF=" + broken});
  EXPECT_EQ(written.exit_code, 0) << written;
  EXPECT_EQ(mask_timestamps(written.out), "<TS>  INFO configuracio runtime generada\n") << written;
  EXPECT_TRUE(runtime_config::read_encrypted_config(config_path(), "secret"));

  // Reading the configuration back (the request road) uses OpenSSL first too.
  auto service = start_service("{\"allowed\":true,\"reason\":\"ok\"}\n");
  ASSERT_TRUE(service);
  configure_port(service->port());
  const ProgramRun read = run({"request-run", "x"}, {"NO_COLOR=1", "OPENSSL_CONF=" + broken});
  EXPECT_EQ(read.exit_code, 0) << read;
  EXPECT_EQ(mask_timestamps(read.out), "<TS>  INFO resposta del servei allowed=true reason=ok\n")
      << read;
}

// A log line that cannot be written does not stop the work, but the run
// ends with exit code 1 once the work is done, with one report per lost line.
// A closed standard output counts as one that fails: the client must not
// pass it for a success that printed nothing.
TEST_F(ClientWorkflowTest, LostLogLinesFailTheRunAfterTheWork) {
  auto service = start_service("{\"allowed\":true,\"reason\":\"ok\"}\n");
  ASSERT_TRUE(service);
  const std::string user = platform::current_user_name().value_or("unknown");
  const std::string request =
      R"({"executablePath":"x","args":["a"],"requestedBy":")" + user + "\"}\n";
  // What configure_port writes, and what init-config writes over it.
  const runtime_config::ClientRuntimeConfig configured{"0.1.5", service->port(), 5,
                                                       "https://h/update/update.json"};
  const runtime_config::ClientRuntimeConfig built_in{"0.1.5", 18444, 5,
                                                     std::string(UPDATE_MANIFEST_URL)};
  constexpr std::string_view kNoSpace = "No space left on device (os error 28)";
  constexpr std::string_view kBadDescriptor = "Bad file descriptor (os error 9)";
  // The default path's work, the self-update, ends with the process and
  // leaves nothing to look at here.
  enum class Work { kConfigWritten, kRequestSent, kNoneToSee };
  struct Case {
    std::vector<std::string> args;
    testing::StandardOutput output;
    std::string_view cause;
    int lost_lines;
    Work work;
  };
  using enum testing::StandardOutput;
  const Case cases[] = {
      {{"init-config"}, kFullDevice, kNoSpace, 1, Work::kConfigWritten},
      {{"init-config"}, kClosed, kBadDescriptor, 1, Work::kConfigWritten},
      {{"request-run", "x", "a"}, kFullDevice, kNoSpace, 1, Work::kRequestSent},
      {{"request-run", "x", "a"}, kClosed, kBadDescriptor, 1, Work::kRequestSent},
      // With a configuration, the default path starts the self-update and
      // ends through the log's own exit.
      {{}, kFullDevice, kNoSpace, 2, Work::kNoneToSee},
      {{}, kClosed, kBadDescriptor, 2, Work::kNoneToSee},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + std::string(c.cause));
    configure_port(service->port());
    const std::size_t requests_before = service->requests().size();
    const ProgramRun result = run(c.args, {"NO_COLOR=1"}, c.output);
    EXPECT_EQ(result.exit_code, 1) << result;
    EXPECT_EQ(result.out, "") << result;
    std::string reports;
    for (int i = 0; i < c.lost_lines; ++i) {
      reports += "zelvorin-client-gui: failed to write a log line to standard output: ";
      reports += c.cause;
      reports += '\n';
    }
    EXPECT_EQ(result.err, reports) << result;
    EXPECT_EQ(runtime_config::read_encrypted_config(config_path(), "secret")
                  .value_or(runtime_config::ClientRuntimeConfig{}),
              c.work == Work::kConfigWritten ? built_in : configured);
    EXPECT_EQ(service->requests().size(), requests_before + (c.work == Work::kRequestSent));
    if (c.work == Work::kRequestSent && !service->requests().empty()) {
      EXPECT_EQ(service->requests().back(), request);
    }
  }
}

TEST_F(ClientWorkflowTest, DefaultPathWithAConfigurationEndsAtOnce) {
  configure_port(18444);
  const ProgramRun result = run({}, {"NO_COLOR=1"});
  EXPECT_EQ(result.exit_code, 0) << result;
  EXPECT_EQ(mask_timestamps(result.out), kPlainDefaultPath) << result;
  EXPECT_EQ(result.err, "") << result;
}

}  // namespace
}  // namespace zelvorin::client
