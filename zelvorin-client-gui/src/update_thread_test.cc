// The default path of the built client with its update thread, against a real
// local update host. The client under test is a build of the program that
// takes its manifest address from ZELVORIN_TEST_MANIFEST_URL (CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "testing/https_test_server.h"
#include "testing/log_lines.h"
#include "testing/run_program.h"
#include "testing/scratch_directory.h"
#include "testing/test_certificates.h"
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
// fetch the manifest from a host whose certificate that authority issued.
TEST_F(UpdateThreadTest, ShippedProgramsDoNotTrustTheTestAuthority) {
  start_stalling_host();
  const testing::ProgramRun result = testing::run_program(
      {ZELVORIN_UPDATE_PASS_EXE, {manifest_url_}, {"PATH=/usr/bin:/bin"}, scratch_.path()});
  EXPECT_EQ(result.exit_code, 0) << result;
  EXPECT_EQ(result.out, "") << result;
  EXPECT_TRUE(host_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "runtime/updates"));
}

}  // namespace
}  // namespace zelvorin::client
