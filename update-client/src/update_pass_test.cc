// Whole update passes against a real local HTTPS update host. This program is
// built into a folder of its own with the fake updater beside it, under the
// updater's name, so that the pass finds it as it would beside the client.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/on_scope_exit.h"
#include "testing/read_watch.h"
#include "testing/update_pass_fixture.h"

namespace zelvorin::update_client {
namespace {

TEST_F(UpdatePassTest, NewerVersionIsDownloadedCheckedHandedOverAndEndsTheProcess) {
  // The pass starts threads of its own: the process that runs it must be a
  // fresh one ("threadsafe" death tests re-run the test up to this point),
  // not a fork of this threaded one.
  // That re-run has a working folder of its own; the pass must run in this
  // one, which the child learns from the environment (set here first, kept
  // by the child's own re-run).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("ZELVORIN_TEST_PASS_FOLDER", folder_.path().c_str(), /*overwrite=*/0);
  const std::string folder_of_pass = ::getenv("ZELVORIN_TEST_PASS_FOLDER");
  serve({entry(kComponent, "0.1.6", package_url(), package_digest())});
  const std::string log = folder_of_pass + "/log.txt";
  EXPECT_EXIT(
      {
        // This process's own working folder is of no use; leave none behind.
        if (folder_.path() != folder_of_pass) remove_own_folder();
        if (::chdir(folder_of_pass.c_str()) != 0) ::_exit(2);
        recording_sink().write_to(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        (void)pass();
        ::_exit(3);  // Not reached: the pass ends the process.
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("ZELVORIN_TEST_PASS_FOLDER");

  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "update descarregada i aplicacio automatica iniciada "
            "component=nurelzelvorin-client-gpo version=0.1.6\n");
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe.has_value());
  const std::string folder = std::filesystem::path(*exe).parent_path().string();
  EXPECT_EQ(testing::wait_for_updater_args(folder_.path()),
            (std::vector<std::string>{"--source", "runtime/updates/setup.exe", "--target", *exe,
                                      "--backup", folder + "/update_client_pass_e2e_test.bak.exe",
                                      "--expected-sha256", package_digest()}));
  std::ifstream package("runtime/updates/setup.exe", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(package), {}), kPackage);
}

// After the hand-off the client holds a shared lock on the package for the
// rest of its life, so an updater that asks for an exclusive lock on its
// source gets it only once the client has ended. A child process hands off
// (this program has the stand-in updater beside it) and lives on until told
// through a pipe to end. Meanwhile another pass of the same installation
// cannot replace the package.
TEST(HandOffLockTest, UpdaterGetsItsSourceOnlyOnceTheClientHasEnded) {
  testing::ScopedWorkingFolder folder;
  const std::string path = "runtime/updates/setup.exe";
  ASSERT_EQ(::mkdir("runtime", 0700), 0);
  ASSERT_EQ(::mkdir("runtime/updates", 0700), 0);
  std::ofstream(path, std::ios::binary) << kPackage;
  int tell_end[2];
  ASSERT_EQ(::pipe2(tell_end, O_CLOEXEC), 0);
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ::close(tell_end[1]);
    ::setenv("ZELVORIN_FAKE_UPDATER_LOCKED_MARKER", "source-locked", 1);
    if (!launch_updater(path, platform::sha256_hex(kPackage))) ::_exit(3);
    char byte;
    while (::read(tell_end[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(42);
  }
  ::close(tell_end[0]);
  // On every way out the client is told to end, and reaped.
  int status = -1;
  testing::OnScopeExit end_client{[&, ended = false]() mutable {
    if (std::exchange(ended, true)) return;
    ::close(tell_end[1]);
    while (::waitpid(client, &status, 0) < 0 && errno == EINTR) {
    }
  }};

  ASSERT_EQ(testing::wait_for_updater_args(folder.path()).size(), 8u);
  struct stat handed_off;
  ASSERT_EQ(::stat(path.c_str(), &handed_off), 0);

  // The client's lock is a shared one: another reader gets one too, while an
  // exclusive lock is refused.
  {
    platform::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(reader.get(), LOCK_SH | LOCK_NB), 0) << std::strerror(errno);
    platform::UniqueFd writer(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
  }

  // A second pass of the same installation, offered a newer package of the
  // same name while the first client lives, fails, and the package handed
  // off stays whole at its path. (The host starts only now: the client was
  // forked from a process without other threads.)
  const std::string other_package = "another client, published later";
  const testing::TestCredentials credentials =
      testing::issue_server_certificate(testing::build_test_authority());
  std::mutex mutex;         // Orders the address for the host's threads.
  std::string package_url;  // Set before any request can arrive.
  auto host = testing::HttpsTestServer::start(
      {.certificate_pem = credentials.certificate_pem,
       .private_key_pem = credentials.private_key_pem},
      [&](testing::HttpsTestConnection& c) {
        std::unique_lock lock(mutex);
        const std::string url = package_url;
        lock.unlock();
        c.write(c.target() == "/files/setup.exe"
                    ? http_response(200, other_package)
                    : http_response(200, manifest({entry(kComponent, "0.1.7", url,
                                                         platform::sha256_hex(other_package))})));
      });
  ASSERT_TRUE(host.has_value());
  {
    std::lock_guard lock(mutex);
    package_url = (*host)->url("/files/setup.exe");
  }
  auto second = check_and_apply_update(kComponent, "0.1.5", (*host)->url("/update/update.json"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain(),
            std::vector<std::string>{"paquet en us per una altra actualitzacio " + path});
  struct stat after_second;
  ASSERT_EQ(::stat(path.c_str(), &after_second), 0);
  EXPECT_EQ(after_second.st_ino, handed_off.st_ino);
  std::ifstream still(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), kPackage);

  // The updater has been waiting for the lock all this while: give it a
  // moment more to take the lock wrongly.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(std::filesystem::exists("source-locked"));
  end_client.go();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists("source-locked") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(std::filesystem::exists("source-locked"));
}

// A pass that hands off checks the digest it computed during the download:
// nothing reads the package back before the updater starts (the fake updater
// reads nothing either). The watch is this process's, on the folder, so it
// sees the reads of the pass's process, which runs as above.
TEST_F(UpdatePassTest, HandOffDoesNotReadThePackageBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("ZELVORIN_TEST_PASS_FOLDER", folder_.path().c_str(), /*overwrite=*/0);
  const std::string folder_of_pass = ::getenv("ZELVORIN_TEST_PASS_FOLDER");
  serve({entry(kComponent, "0.1.6", package_url(), package_digest())});
  std::filesystem::create_directories(folder_of_pass + "/runtime/updates");
  testing::ReadWatch watch(folder_of_pass + "/runtime/updates");
  ASSERT_TRUE(watch.watching());
  EXPECT_EXIT(
      {
        if (folder_.path() != folder_of_pass) remove_own_folder();
        if (::chdir(folder_of_pass.c_str()) != 0) ::_exit(2);
        (void)pass();
        ::_exit(3);  // Not reached: the pass ends the process.
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("ZELVORIN_TEST_PASS_FOLDER");
  ASSERT_EQ(testing::wait_for_updater_args(folder_.path()).size(), 8u);
  EXPECT_THAT(watch.reads(), ::testing::IsEmpty());

  // A read of the package here is seen.
  std::ifstream package("runtime/updates/setup.exe", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(package), {}), kPackage);
  EXPECT_THAT(watch.reads(), ::testing::Contains("setup.exe"));
}

TEST_F(UpdatePassTest, QuietEndsChangeNothing) {
  const std::string url = package_url();
  const std::string digest = package_digest();
  const struct {
    std::string why;
    std::vector<std::string> entries;
  } cases[] = {
      {"same version", {entry(kComponent, "0.1.5", url, digest)}},
      {"older version", {entry(kComponent, "0.1.4", url, digest)}},
      {"pre-release of the same version", {entry(kComponent, "0.1.5-rc.1", url, digest)}},
      {"invalid version", {entry(kComponent, "v0.1.6", url, digest)}},
      {"first entry decides",
       {entry(kComponent, "0.1.4", url, digest), entry(kComponent, "0.1.6", url, digest)}},
      {"name differs in case", {entry("Nurelzelvorin-client-gpo", "0.1.6", url, digest)}},
      {"no entries", {}},
  };
  for (const auto& c : cases) {
    serve(c.entries);
    EXPECT_TRUE(pass().has_value()) << c.why;
    EXPECT_FALSE(std::filesystem::exists("runtime")) << c.why;
  }
  answer("/update/update.json", http_response(200, "not json"));
  EXPECT_TRUE(pass().has_value());
  answer("/update/update.json", http_response(500, ""));
  EXPECT_TRUE(pass().has_value());
  EXPECT_FALSE(std::filesystem::exists("runtime"));
  EXPECT_FALSE(updater_started());
  EXPECT_TRUE(logged().empty());
}

TEST_F(UpdatePassTest, DigestMismatchKeepsTheFileAndStartsNothing) {
  serve({entry(kComponent, "0.1.6", package_url(), "sha256:" + package_digest())});
  auto failed = pass();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{
                "hash no coincideix per runtime/updates/setup.exe",
                "expected sha256:" + package_digest() + ", computed " + package_digest()}));
  EXPECT_TRUE(std::filesystem::exists("runtime/updates/setup.exe"));
  EXPECT_FALSE(updater_started());

  // The next pass downloads the file again over the old one.
  answer("/files/setup.exe", http_response(200, "again"));
  ASSERT_FALSE(pass().has_value());
  EXPECT_EQ(std::filesystem::file_size("runtime/updates/setup.exe"), 5u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(UpdatePassTest, DownloadFailures) {
  // A refused request creates the folder but no file, and leaves an earlier
  // file of the same name as it was.
  serve({entry(kComponent, "0.1.6", server_->url("/files/missing.exe"), package_digest())});
  auto missing = pass();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "no s'ha pogut descarregar update " + server_->url("/files/missing.exe"));
  EXPECT_TRUE(std::filesystem::is_directory("runtime/updates"));
  EXPECT_FALSE(std::filesystem::exists("runtime/updates/missing.exe"));

  // A body cut short keeps what arrived, and fails with the client's error.
  answer("/files/cut.exe", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + kPackage);
  serve({entry(kComponent, "0.1.6", server_->url("/files/cut.exe"), package_digest())});
  auto cut = pass();
  ASSERT_FALSE(cut.has_value());
  // The client's read error itself, with no context of the pass's.
  EXPECT_EQ(cut.error().chain().size(), 1u) << cut.error().display();
  EXPECT_NE(cut.error().display().find("partial"), std::string::npos) << cut.error().display();
  EXPECT_EQ(std::filesystem::file_size("runtime/updates/cut.exe"), kPackage.size());

  // A name the pass cannot use as a file name becomes update.bin.
  answer("/files/", http_response(200, kPackage));
  serve({entry(kComponent, "0.1.6", server_->url("/files/"), "00")});
  ASSERT_FALSE(pass().has_value());
  EXPECT_EQ(std::filesystem::file_size("runtime/updates/update.bin"), kPackage.size());
  EXPECT_FALSE(updater_started());
  EXPECT_TRUE(logged().empty());
}

TEST_F(UpdatePassTest, PackagesComeOverHttpsOnly) {
  // A plain-http host that would serve the package: reaching it would
  // download the file.
  testing::HttpsTestServerOptions plain_http;
  plain_http.tls = false;
  auto plain = testing::HttpsTestServer::start(
      plain_http, [](testing::HttpsTestConnection& c) { c.write(http_response(200, kPackage)); });
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  answer("/files/to-http.exe",
         http_response(302, "", {"Location: " + (*plain)->url("/plain.exe")}));
  const std::string cases[] = {
      (*plain)->url("/files/plain.exe"),
      server_->url("/files/to-http.exe"),
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    // A digest that never matches: a package that did arrive could not end
    // the test's process by starting the updater.
    serve({entry(kComponent, "0.1.6", url, "00")});
    auto refused = pass();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "no s'ha pogut descarregar update " + url);
  }
  EXPECT_EQ((*plain)->connections(), 0);
  EXPECT_TRUE(std::filesystem::is_empty("runtime/updates"));
  EXPECT_FALSE(updater_started());
  EXPECT_TRUE(logged().empty());
}

// The digest check takes the digest computed during the download only while
// the path names the file the download published, unchanged; otherwise it
// reads what stands at the path, never following a symbolic link.
TEST_F(UpdatePassTest, DigestCheckReadsTheFileAgainOnceItChanged) {
  answer("/files/setup.exe", http_response(200, kPackage));
  const std::string path = "runtime/updates/setup.exe";
  std::string other = kPackage;
  other[100] = '!';  // The same size.
  const std::string other_digest = platform::sha256_hex(other);
  const std::string mismatch = "hash no coincideix per " + path;
  const struct {
    std::string why;
    std::function<void()> change;
    std::string original_error;  // Checked against the download's digest.
    std::string other_error;     // Checked against the other bytes' digest.
  } cases[] = {
      {"unchanged", [] {}, "", mismatch},
      {"appended to", [&] { std::ofstream(path, std::ios::app | std::ios::binary) << "!"; },
       mismatch, mismatch},
      {"replaced by another file",
       [&] {
         std::ofstream(path + ".new", std::ios::binary) << other;
         std::filesystem::rename(path + ".new", path);
       },
       mismatch, ""},
      // Only the change time tells this one: same inode, same size, and the
      // modification time put back.
      {"rewritten in place with the same size, times restored",
       [&] {
         struct stat before;
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         ::close(fd);
         const timespec times[] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       mismatch, ""},
      // A link to a file that holds the very package is not followed.
      {"replaced by a symbolic link",
       [&] {
         std::ofstream("elsewhere.exe", std::ios::binary) << kPackage;
         std::filesystem::remove(path);
         std::filesystem::create_symlink("../../elsewhere.exe", path);
       },
       "no s'ha pogut llegir " + path, "no s'ha pogut llegir " + path},
  };
  auto error_of = [](const Status& checked) {
    return checked.has_value() ? std::string() : checked.error().display();
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    auto downloaded = download_update_package(package_url(), path);
    ASSERT_TRUE(downloaded.has_value()) << c.why;
    c.change();
    EXPECT_EQ(error_of(verify_package_sha256(path, package_digest(), *downloaded)),
              c.original_error)
        << c.why;
    EXPECT_EQ(error_of(verify_package_sha256(path, other_digest, *downloaded)), c.other_error)
        << c.why;
  }
}

// The process ends with 0 from the main thread while the update thread is in
// the middle of a transfer or a handshake: nothing of the libraries is torn
// down under it. Each runs in a fresh process, as above.
TEST_F(UpdatePassTest, ProcessEndsCleanlyWhateverTheUpdateThreadIsDoing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<bool> package_requested = false;
  std::string package_url;  // Set before any request can arrive.
  auto stalling = testing::HttpsTestServer::start(
      {.certificate_pem = credentials_.certificate_pem,
       .private_key_pem = credentials_.private_key_pem},
      [&](testing::HttpsTestConnection& c) {
        if (c.target() == "/update/update.json") {
          c.write(http_response(
              200, manifest({entry(kComponent, "0.1.6", package_url, package_digest())})));
          return;
        }
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'p'));
        package_requested = true;
        c.stall();
      });
  ASSERT_TRUE(stalling.has_value());
  package_url = (*stalling)->url("/files/setup.exe");
  const std::string manifest_url = (*stalling)->url("/update/update.json");
  // A host that never accepts: the update thread waits in its connection.
  auto silent = testing::HttpsTestServer::start({.certificate_pem = credentials_.certificate_pem,
                                                 .private_key_pem = credentials_.private_key_pem,
                                                 .accept_connections = false},
                                                [](testing::HttpsTestConnection&) {});
  ASSERT_TRUE(silent.has_value());

  EXPECT_EXIT(
      {
        std::thread(update_loop, UpdateLoopParams{.manifest_url = manifest_url,
                                                  .component_name = std::string(kComponent),
                                                  .current_version = "0.1.5",
                                                  .interval_minutes = 5})
            .detach();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!package_requested) {
          if (std::chrono::steady_clock::now() > deadline) ::_exit(4);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        remove_own_folder();
        platform::flush_log_and_exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(
      {
        std::thread(update_loop, UpdateLoopParams{.manifest_url = (*silent)->url("/m"),
                                                  .component_name = std::string(kComponent),
                                                  .current_version = "0.1.5",
                                                  .interval_minutes = 5})
            .detach();
        // Whether the thread is still loading the HTTPS stack or already
        // waiting for the host, the end must be as clean.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        remove_own_folder();
        platform::flush_log_and_exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace zelvorin::update_client
