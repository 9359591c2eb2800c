// The fixture of the whole-pass tests: a real local HTTPS update host whose
// answers a test sets per path, a scratch working folder, and a log sink for
// the whole test program. Test code only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/scoped_working_folder.h"
#include "testing/test_certificates.h"
#include "testing/updater_fixture.h"
#include "zelvorin/platform/file_system.h"
#include "zelvorin/platform/log.h"
#include "zelvorin/platform/sha256.h"
#include "zelvorin/update_client/update_loop.h"
#include "zelvorin/update_client/update_package.h"

namespace zelvorin::update_client {

using zelvorin::testing::http_response;

inline constexpr std::string_view kComponent = "nurelzelvorin-client-gpo";
inline const std::string kPackage =
    "the new client, byte for byte \x00\xFF" + std::string(20000, 'p');

inline std::string entry(std::string_view name, std::string_view version, std::string_view url,
                         std::string_view sha256) {
  return R"({"name":")" + std::string(name) + R"(","version":")" + std::string(version) +
         R"(","installerUrl":")" + std::string(url) + R"(","sha256":")" + std::string(sha256) +
         R"(","codeSignRequired":true})";
}

inline std::string manifest(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"apiVersion":"1.0","manifestVersion":"7","channel":"stable",)"
         R"("publishedAtUtc":"2026-12-14T00:00:00Z","components":[)" +
         list + "]}";
}

// The log sink of this whole test program: it keeps every event as a plain
// line ("message name=value ...") and, once given a file, writes it there too,
// so a test can check that a pass logs nothing, or logs its one event.
class RecordingSink : public platform::LogSink {
 public:
  void log(platform::LogLevel, std::string_view, std::string_view message,
           std::span<const platform::LogField> fields) override {
    std::string line(message);
    for (const platform::LogField& field : fields) {
      line += " " + field.name + "=" + std::get<std::string>(field.value);
    }
    line += '\n';
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    if (fd_ >= 0) (void)platform::write_all_to_fd(fd_, line);
  }
  void close_for_exit() override { mutex_.lock(); }
  // Every event is kept in memory, so none is lost; the copy to the file is
  // for the test to read, not the program's output.
  bool lost_a_line() const override { return false; }

  void write_to(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  int fd_ = -1;
};

inline RecordingSink& recording_sink() {
  static RecordingSink* sink = [] {
    auto* made = new RecordingSink;
    platform::install_log_sink(*made);
    return made;
  }();
  return *sink;
}

class UpdatePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_sink();
    logged_before_ = recording_sink().lines().size();
    auto server = testing::HttpsTestServer::start(
        {.certificate_pem = credentials_.certificate_pem,
         .private_key_pem = credentials_.private_key_pem},
        [this](testing::HttpsTestConnection& c) {
          std::lock_guard lock(mutex_);
          const auto found = answers_.find(c.target());
          c.write(found == answers_.end() ? http_response(404, "") : found->second);
        });
    ASSERT_TRUE(server.has_value()) << server.error().display();
    server_ = std::move(*server);
  }

  void answer(const std::string& path, std::string raw) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(raw);
  }

  // Serves a manifest with `entries` and the package at /files/setup.exe.
  void serve(const std::vector<std::string>& entries) {
    answer("/update/update.json", http_response(200, manifest(entries)));
    answer("/files/setup.exe", http_response(200, kPackage));
  }

  Status pass() {
    return check_and_apply_update(kComponent, "0.1.5", server_->url("/update/update.json"));
  }

  std::string package_url() const { return server_->url("/files/setup.exe"); }
  std::string package_digest() const { return platform::sha256_hex(kPackage); }

  // The events logged since the test began.
  std::vector<std::string> logged() const {
    const std::vector<std::string> all = recording_sink().lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(logged_before_), all.end()};
  }

  // For a death test's child, which ends without running destructors.
  void remove_own_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_.path(), ignored);
  }

  bool updater_started() const {
    return std::filesystem::exists(folder_.path() + "/updater-args.txt");
  }

  testing::ScopedWorkingFolder folder_;
  std::size_t logged_before_ = 0;
  testing::TestCredentials credentials_ =
      testing::issue_server_certificate(testing::build_test_authority());
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::unique_ptr<testing::HttpsTestServer> server_;
};

}  // namespace zelvorin::update_client
