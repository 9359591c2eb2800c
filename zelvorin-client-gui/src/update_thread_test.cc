// The default path of the built client with its update thread, against a real
// local update host. The client under test is a build of the program that
// takes its manifest address from ZELVORIN_TEST_MANIFEST_URL (CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/log_lines.h"
#include "testing/run_program.h"
#include "testing/scratch_directory.h"
#include "testing/test_certificates.h"
#include "testing/updater_fixture.h"
#include "zelvorin/platform/sha256.h"
#include "zelvorin/runtime_config/encrypted_config.h"

namespace zelvorin::client {
namespace {

using zelvorin::testing::http_response;

const std::string kDefaultPath =
    "<TS>  INFO zelvorin-client-gui (esquelet) en execucio\n"
    "<TS>  INFO accions disponibles: init-config | request-run <exe> [args...]\n";

#ifdef ZELVORIN_UNDER_TSAN
constexpr int kRuns = 20;  // ThreadSanitizer makes each run far slower.
#else
constexpr int kRuns = 1000;
#endif

class UpdateThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch_ / "Tupmz");
    std::ofstream(scratch_ / runtime_config::PASSPHRASE_FILE) << "secret";
    std::filesystem::create_directories(scratch_ / "runtime");
    ASSERT_TRUE(runtime_config::write_encrypted_config(
        scratch_ / runtime_config::RUNTIME_CONFIG_FILE,
        {"0.1.5", 18444, 0, "https://127.0.0.1/update/update.json"}, "secret"));
  }

  // A host that offers 0.1.6 and then stalls in the middle of the package.
  void start_stalling_host() {
    const zelvorin::testing::TestCredentials credentials =
        zelvorin::testing::issue_server_certificate(zelvorin::testing::build_test_authority());
    auto server = zelvorin::testing::HttpsTestServer::start(
        {.certificate_pem = credentials.certificate_pem,
         .private_key_pem = credentials.private_key_pem},
        [this](zelvorin::testing::HttpsTestConnection& c) {
          if (c.target() == "/update/update.json") {
            c.write(http_response(
                200, R"({"apiVersion":"1.0","manifestVersion":"1","channel":"c",)"
                     R"("publishedAtUtc":"t","components":[{"name":"nurelzelvorin-client-gpo",)"
                     R"("version":"0.1.6","installerUrl":")" +
                         package_url() + R"(","sha256":"00","codeSignRequired":false}]})"));
            return;
          }
          c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(4096, 'p'));
          c.stall();
        });
    ASSERT_TRUE(server.has_value()) << server.error().display();
    {
      // Known only once the server listens; its handler reads it under the
      // lock (the requests come from another process, which the thread
      // checker cannot see ordered after this).
      std::lock_guard lock(mutex_);
      package_url_ = (*server)->url("/files/setup.exe");
    }
    manifest_url_ = (*server)->url("/update/update.json");
    host_ = std::move(*server);
  }

  testing::ProgramRun run_default_path() {
    return testing::run_program(
        {ZELVORIN_LOCAL_HOST_CLIENT_EXE,
         {},
         {"NO_COLOR=1", "PATH=/usr/bin:/bin", "ZELVORIN_TEST_MANIFEST_URL=" + manifest_url_},
         scratch_.path()});
  }

  std::string package_url() {
    std::lock_guard lock(mutex_);
    return package_url_;
  }

  zelvorin::testing::ScratchDirectory scratch_;
  std::mutex mutex_;
  std::string package_url_;
  std::string manifest_url_;
  std::unique_ptr<zelvorin::testing::HttpsTestServer> host_;
};

// main returns at once whatever the update thread is doing (loading the HTTPS
// stack, in a handshake, in a transfer): every run ends with 0, its two lines
// and nothing on standard error (no crash, no sanitizer report).
TEST_F(UpdateThreadTest, DefaultPathEndsAtOnceEveryTime) {
  start_stalling_host();
  for (int i = 0; i < kRuns; ++i) {
    const testing::ProgramRun result = run_default_path();
    ASSERT_EQ(result.exit_code, 0) << "run " << i << ": " << result;
    ASSERT_EQ(testing::mask_timestamps(result.out), kDefaultPath) << "run " << i << ": " << result;
    ASSERT_EQ(result.err, "") << "run " << i << ": " << result;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "updater-args.txt"));
}

// The programs that ship do not trust the test authority that this build
// compiles into its test programs: update-pass, built like the client, cannot
// fetch the manifest from a host whose certificate that authority issued, and
// says so.
TEST_F(UpdateThreadTest, ShippedProgramsDoNotTrustTheTestAuthority) {
  start_stalling_host();
  const testing::ProgramRun result = testing::run_program(
      {ZELVORIN_UPDATE_PASS_EXE, {manifest_url_}, {"PATH=/usr/bin:/bin"}, scratch_.path()});
  EXPECT_EQ(result.exit_code, 1) << result;
  EXPECT_EQ(result.out, "") << result;
  EXPECT_TRUE(result.err.starts_with("update-pass: no s'ha pogut descarregar manifest " +
                                     manifest_url_ + ": SSL peer certificate"))
      << result;
  EXPECT_TRUE(host_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "runtime/updates"));
}

// update-pass against a local update host whose answers each case sets: one
// line on standard error saying why the pass ended, where the client itself
// says nothing.
class UpdatePassToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const zelvorin::testing::TestCredentials credentials =
        zelvorin::testing::issue_server_certificate(zelvorin::testing::build_test_authority());
    auto server = zelvorin::testing::HttpsTestServer::start(
        {.certificate_pem = credentials.certificate_pem,
         .private_key_pem = credentials.private_key_pem},
        [this](zelvorin::testing::HttpsTestConnection& c) {
          std::lock_guard lock(mutex_);
          if (const auto action = on_request_.find(c.target()); action != on_request_.end()) {
            action->second();
          }
          const auto answer = answers_.find(c.target());
          c.write(answer != answers_.end() ? answer->second : http_response(404, ""));
        });
    ASSERT_TRUE(server.has_value()) << server.error().display();
    host_ = std::move(*server);
  }

  // The host answers a GET for `target` with the raw `answer` from now on.
  void answer(const std::string& target, std::string answer) {
    std::lock_guard lock(mutex_);
    answers_[target] = std::move(answer);
  }

  // A manifest with every required key and one entry for this client.
  static std::string manifest_offering(const std::string& version,
                                       const std::string& installer_url) {
    return R"({"apiVersion":"1.0","manifestVersion":"1","channel":"stable",)"
           R"("publishedAtUtc":"2026-12-14T00:00:00Z","components":[)"
           R"({"name":"nurelzelvorin-client-gpo","version":")" +
           version + R"(","installerUrl":")" + installer_url +
           R"(","sha256":"00","codeSignRequired":false}]})";
  }

  testing::ProgramRun run_update_pass(const std::string& manifest_url) {
    return testing::run_program({ZELVORIN_LOCAL_HOST_UPDATE_PASS_EXE,
                                 {manifest_url},
                                 {"NO_COLOR=1", "PATH=/usr/bin:/bin"},
                                 scratch_.path()});
  }

  zelvorin::testing::ScratchDirectory scratch_;
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  // Run just before the answer to a GET for the target.
  std::map<std::string, std::function<void()>> on_request_;
  std::unique_ptr<zelvorin::testing::HttpsTestServer> host_;
};

// A pass that ends before any download: its reason, and an exit code that
// tells a pass that found nothing to do (3) from one that could not be
// carried out (1), which a script checking a host must not take for a good
// host.
TEST_F(UpdatePassToolTest, SaysWhyAPassEndedQuietly) {
  const std::string url = host_->url("/update/update.json");
  const std::string package = host_->url("/files/setup.exe");
  answer("/moved/1", http_response(302, "", {"Location: /moved/2"}));
  answer("/moved/2", http_response(302, "", {"Location: /moved/3"}));
  answer("/moved/3", http_response(302, "", {"Location: /moved/4"}));
  answer("/moved/4", http_response(302, "", {"Location: /moved/5"}));
  answer("/moved/5", http_response(302, "", {"Location: /moved/6"}));
  const struct {
    std::string why;
    std::string manifest_answer;  // Empty: the manifest address is not served.
    std::string manifest_url;
    int exit_code;
    std::string err;
  } cases[] = {
      {"status 404", "", url, 1,
       "update-pass: no s'ha pogut descarregar manifest " + url + ": http status 404\n"},
      {"too many redirects", "", host_->url("/moved/1"), 1,
       "update-pass: no s'ha pogut descarregar manifest " + host_->url("/moved/1") +
           ": too many redirects: 5 redirect answers in a row\n"},
      {"not JSON", http_response(200, "{\"apiVersion\":\"1.0\",}"), url, 1,
       "update-pass: update.json invalid: trailing comma at line 1 column 21\n"},
      {"only the keys the pass uses", http_response(200, R"({"apiVersion":"1.0","components":[]})"),
       url, 1,
       "update-pass: update.json invalid: missing field `manifestVersion` at line 1 column "
       "36\n"},
      {"another apiVersion",
       http_response(200, R"({"apiVersion":"1.1","manifestVersion":"1","channel":"c",)"
                          R"("publishedAtUtc":"t","components":[]})"),
       url, 1, "update-pass: apiVersion no suportada\n"},
      {"no entry for this client",
       http_response(200, R"({"apiVersion":"1.0","manifestVersion":"1","channel":"c",)"
                          R"("publishedAtUtc":"t","components":[]})"),
       url, 3, "update-pass: the manifest offers no component named nurelzelvorin-client-gpo\n"},
      {"invalid version", http_response(200, manifest_offering("v0.1.6", package)), url, 1,
       "update-pass: versio target invalida v0.1.6: unexpected character 'v' at offset 0\n"},
      {"same version", http_response(200, manifest_offering("0.1.5", package)), url, 3,
       "update-pass: the manifest offers version 0.1.5, which is not newer than 0.1.5\n"},
      {"older version", http_response(200, manifest_offering("0.1.4", package)), url, 3,
       "update-pass: the manifest offers version 0.1.4, which is not newer than 0.1.5\n"},
  };
  for (const auto& c : cases) {
    answer("/update/update.json",
           c.manifest_answer.empty() ? http_response(404, "") : c.manifest_answer);
    const testing::ProgramRun result = run_update_pass(c.manifest_url);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.why << ": " << result;
    EXPECT_EQ(result.out, "") << c.why << ": " << result;
    EXPECT_EQ(result.err, c.err) << c.why << ": " << result;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "runtime"));
}

// A host that is down: the connection is refused, and the pass could not be
// carried out.
TEST_F(UpdatePassToolTest, SaysWhenTheHostIsDown) {
  const std::string url = host_->url("/update/update.json");
  host_.reset();
  const testing::ProgramRun result = run_update_pass(url);
  EXPECT_EQ(result.exit_code, 1) << result;
  EXPECT_TRUE(result.err.starts_with("update-pass: no s'ha pogut descarregar manifest " + url +
                                     ": Couldn't connect to server"))
      << result;
  EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << result;
  EXPECT_TRUE(result.err.ends_with("\n")) << result;
}

// A host whose certificate the client does not trust: the manifest is never
// asked for, and the pass could not be carried out.
TEST_F(UpdatePassToolTest, SaysWhenTheHostsCertificateIsNotTrusted) {
  using zelvorin::testing::issue_server_certificate;
  const zelvorin::testing::TestCredentials& ours = zelvorin::testing::build_test_authority();
  const struct {
    std::string why;
    zelvorin::testing::TestCredentials credentials;
  } cases[] = {
      {"expired", issue_server_certificate(ours, {.valid_from = std::chrono::hours(-48),
                                                  .valid_until = std::chrono::hours(-24)})},
      {"issued for another name",
       issue_server_certificate(ours, {.dns_names = {"other.example"}, .ip_addresses = {}})},
      {"unknown authority", issue_server_certificate(zelvorin::testing::make_unknown_authority())},
  };
  for (const auto& c : cases) {
    auto server = zelvorin::testing::HttpsTestServer::start(
        {.certificate_pem = c.credentials.certificate_pem,
         .private_key_pem = c.credentials.private_key_pem},
        [](zelvorin::testing::HttpsTestConnection& connection) {
          connection.write(http_response(200, manifest_offering("0.1.4", "https://127.0.0.1/")));
        });
    ASSERT_TRUE(server.has_value()) << c.why << ": " << server.error().display();
    const std::string url = (*server)->url("/update/update.json");
    const testing::ProgramRun result = run_update_pass(url);
    EXPECT_EQ(result.exit_code, 1) << c.why << ": " << result;
    EXPECT_EQ(result.out, "") << c.why << ": " << result;
    EXPECT_TRUE(result.err.starts_with("update-pass: no s'ha pogut descarregar manifest " + url +
                                       ": SSL peer certificate or SSH remote key was not OK"))
        << c.why << ": " << result;
    EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << c.why << ": " << result;
    EXPECT_TRUE((*server)->requests().empty()) << c.why;
  }
}

// A failed download exits with 1 and shows the whole chain, the client's
// message first.
TEST_F(UpdatePassToolTest, ReportsAFailedDownloadWithItsCause) {
  const std::string package = host_->url("/files/missing.exe");
  answer("/update/update.json", http_response(200, manifest_offering("0.1.6", package)));
  const testing::ProgramRun result = run_update_pass(host_->url("/update/update.json"));
  EXPECT_EQ(result.exit_code, 1) << result;
  EXPECT_EQ(result.out, "") << result;
  EXPECT_EQ(result.err,
            "update-pass: no s'ha pogut descarregar update " + package + ": http status 404\n");
}

// The program's file replaced (a reinstall) or removed while a pass runs: the
// path it was started from no longer names the program that runs, so the
// pass hands the updater nothing rather than a path the updater would
// replace with a package chosen for another version, or one that names no
// file at all.
TEST_F(UpdatePassToolTest, RefusesTheHandOffOnceTheProgramFileIsReplacedOrRemoved) {
  const std::string package = "the new client";
  const std::string folder = scratch_ / "installed";
  const std::string program = folder + "/update-pass";
  const struct {
    std::string why;
    std::function<void()> during_the_pass;
    std::string err;  // Empty: the hand-off happens.
  } cases[] = {
      {"kept", [] {}, ""},
      {"replaced",
       [&] {
         std::filesystem::copy_file(ZELVORIN_FAKE_UPDATER, program + ".new");
         std::filesystem::rename(program + ".new", program);
       },
       "update-pass: no s'ha pogut resoldre exe actual: the running program's file was removed "
       "or replaced: " +
           program + "\n"},
      {"removed", [&] { std::filesystem::remove(program); },
       "update-pass: no s'ha pogut resoldre exe actual: the running program's file was removed "
       "or replaced: " +
           program + "\n"},
      // The kernel's name for a removed program's file, taken by another
      // file on the same device: only its inode tells it from the program.
      {"removed, another file at its deleted name",
       [&] {
         std::filesystem::remove(program);
         std::ofstream(program + " (deleted)") << "not the program";
       },
       "update-pass: no s'ha pogut resoldre exe actual: the running program's file was removed "
       "or replaced: " +
           program + "\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(scratch_ / "runtime");
    std::filesystem::remove(scratch_ / "updater-args.txt");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(ZELVORIN_LOCAL_HOST_UPDATE_PASS_EXE, program);
    std::filesystem::copy_file(ZELVORIN_FAKE_UPDATER, folder + "/zelvorin-updater.exe");
    const std::string package_url = host_->url("/files/setup.exe");
    answer("/update/update.json",
           http_response(200, R"({"apiVersion":"1.0","manifestVersion":"1","channel":"stable",)"
                              R"("publishedAtUtc":"t","components":[)"
                              R"({"name":"nurelzelvorin-client-gpo","version":"0.1.6",)"
                              R"("installerUrl":")" +
                                  package_url + R"(","sha256":")" + platform::sha256_hex(package) +
                                  R"(","codeSignRequired":false}]})"));
    {
      // The package is asked for only once the program runs.
      std::lock_guard lock(mutex_);
      on_request_["/files/setup.exe"] = c.during_the_pass;
    }
    answer("/files/setup.exe", http_response(200, package));
    const testing::ProgramRun result = testing::run_program(
        {program, {host_->url("/update/update.json")}, {"NO_COLOR=1"}, scratch_.path()});
    EXPECT_TRUE(std::filesystem::exists(scratch_ / "runtime/updates/setup.exe")) << c.why;
    if (c.err.empty()) {
      EXPECT_EQ(result.exit_code, 0) << c.why << ": " << result;
      const std::vector<std::string> args =
          zelvorin::testing::wait_for_updater_args(scratch_.path());
      ASSERT_EQ(args.size(), 8u) << c.why << ": " << result;
      EXPECT_EQ(args[3], program) << c.why;
    } else {
      EXPECT_EQ(result.exit_code, 1) << c.why << ": " << result;
      EXPECT_EQ(result.err, c.err) << c.why << ": " << result;
      EXPECT_EQ(result.out, "") << c.why << ": " << result;
      EXPECT_FALSE(std::filesystem::exists(scratch_ / "updater-args.txt")) << c.why;
    }
  }
  // The host's thread ran the actions under the lock; taking it here orders
  // what they read before the test's strings go.
  std::lock_guard lock(mutex_);
  on_request_.clear();
}

// The reason is the host's text, shown and not acted on: an installerUrl that
// holds an escape sequence (setting the window title) and a NUL byte comes out
// escaped, and the line goes on past the NUL to its cause.
TEST_F(UpdatePassToolTest, ShowsTheHostsTextEscapedAndWhole) {
  const std::string package = host_->url("/files/a");
  answer("/update/update.json",
         http_response(200,
                       manifest_offering("0.1.6", package + R"(\u001b]0;owned\u0007\u0000b.exe)")));
  const testing::ProgramRun result = run_update_pass(host_->url("/update/update.json"));
  EXPECT_EQ(result.exit_code, 1) << result;
  EXPECT_EQ(result.out, "") << result;
  EXPECT_EQ(result.err, "update-pass: no s'ha pogut descarregar update " + package +
                            "\\x1b]0;owned\\x07\\x00b.exe: invalid address: it contains a NUL "
                            "byte\n")
      << result;
  EXPECT_EQ(host_->requests().size(), 1u);
}

TEST_F(UpdatePassToolTest, WrongUsageExitsWithTwo) {
  const std::vector<std::string> cases[] = {{}, {host_->url("/update/update.json"), "more"}};
  for (const std::vector<std::string>& args : cases) {
    const testing::ProgramRun result = testing::run_program(
        {ZELVORIN_LOCAL_HOST_UPDATE_PASS_EXE, args, {"PATH=/usr/bin:/bin"}, scratch_.path()});
    EXPECT_EQ(result.exit_code, 2) << args.size() << " arguments: " << result;
    EXPECT_EQ(result.out, "") << args.size() << " arguments: " << result;
    EXPECT_EQ(result.err, "usage: update-pass <manifest-url>\n")
        << args.size() << " arguments: " << result;
  }
  EXPECT_TRUE(host_->requests().empty());
}

}  // namespace
}  // namespace zelvorin::client
