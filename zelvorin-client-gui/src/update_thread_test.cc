// The default path of the built client with its update thread, against a real
// local update host. The client under test is built with the manifest address
// https://127.0.0.1:<kLocalHostPort>/update/update.json (see CMakeLists.txt),
// so these tests share that port and run one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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
         .private_key_pem = credentials.private_key_pem,
         .port = ZELVORIN_LOCAL_HOST_PORT},
        [](zelvorin::testing::HttpsTestConnection& c) {
          if (c.target() == "/update/update.json") {
            c.write(http_response(
                200, R"({"apiVersion":"1.0","manifestVersion":"1","channel":"c",)"
                     R"("publishedAtUtc":"t","components":[{"name":"nurelzelvorin-client-gpo",)"
                     R"("version":"0.1.6","installerUrl":"https://127.0.0.1:)" +
                         std::to_string(ZELVORIN_LOCAL_HOST_PORT) + "/files/setup.exe" +
                         R"(","sha256":"00","codeSignRequired":false}]})"));
            return;
          }
          c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(4096, 'p'));
          c.stall();
        });
    ASSERT_TRUE(server.has_value()) << server.error().display();
    host_ = std::move(*server);
  }

  testing::ProgramRun run_default_path() {
    return testing::run_program({ZELVORIN_LOCAL_HOST_CLIENT_EXE,
                                 {},
                                 {"NO_COLOR=1", "PATH=/usr/bin:/bin"},
                                 scratch_.path()});
  }

  zelvorin::testing::ScratchDirectory scratch_;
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

}  // namespace
}  // namespace zelvorin::client
