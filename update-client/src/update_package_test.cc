#include "zelvorin/update_client/update_package.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/on_scope_exit.h"
#include "testing/read_watch.h"
#include "testing/refused_threads.h"
#include "testing/scoped_working_folder.h"
#include "testing/update_pass_fixture.h"
#include "testing/updater_fixture.h"
#include "zelvorin/platform/sha256.h"
#include "zelvorin/platform/unique_fd.h"

extern char** environ;

namespace zelvorin::update_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

void write_file(const std::string& path, const std::string& bytes) {
  if (const auto folder = std::filesystem::path(path).parent_path(); !folder.empty()) {
    std::filesystem::create_directories(folder);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Bytes that no stretch of zeros or repetition could pass for.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(DigestTest, ComparisonFoldsAsciiLettersOnly) {
  const std::string digest = platform::sha256_hex("package");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string expected;
    bool matches;
  } cases[] = {
      {digest, true},
      {upper, true},
      {digest + " ", false},
      {" " + digest, false},
      {"sha256:" + digest, false},
      {digest.substr(0, 63), false},
      {digest.substr(0, 63) + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_texts_match(digest, c.expected), c.matches) << c.expected;
  }
}

TEST(DigestTest, VerifyReadsTheFileAndLeavesIt) {
  testing::ScopedWorkingFolder folder;
  const std::string path = "runtime/updates/setup.exe";
  const std::string bytes(3 * 256 * 1024 + 17, 'x');  // More than one read piece.
  write_file(path, bytes);
  const std::string digest = platform::sha256_hex(bytes);

  EXPECT_TRUE(verify_package_sha256(path, digest).has_value());
  // The mismatch shows both digests, the expected one as given.
  const std::string wrong = digest.substr(1) + "0";
  auto mismatch = verify_package_sha256(path, wrong);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().chain(),
            (std::vector<std::string>{"hash no coincideix per runtime/updates/setup.exe",
                                      "expected " + wrong + ", computed " + digest}));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

  write_file("runtime/updates/empty", "");
  EXPECT_TRUE(
      verify_package_sha256("runtime/updates/empty",
                            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")
          .has_value());

  auto missing = verify_package_sha256("runtime/updates/missing", digest);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "no s'ha pogut llegir runtime/updates/missing");
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(UpdaterTest, BackupPathReplacesTheExtension) {
  const struct {
    std::string exe;
    std::string backup;
  } cases[] = {
      {"/opt/z/client.exe", "/opt/z/client.bak.exe"},
      {"/opt/z/client.tar.exe", "/opt/z/client.tar.bak.exe"},
      {"/opt/z/client", "/opt/z/client.bak.exe"},
      {"/opt/z/.client", "/opt/z/.client.bak.exe"},
      {"/opt/z/client.", "/opt/z/client.bak.exe"},
      {"/opt/z.d/client", "/opt/z.d/client.bak.exe"},
      {"/client.exe", "/client.bak.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_path_for(c.exe), c.backup) << c.exe;
}

class StartUpdaterTest : public ::testing::Test {
 protected:
  testing::ScopedWorkingFolder folder_;
  const std::string exe_ = folder_.path() + "/bin/client.exe";
  const std::string updater_ = folder_.path() + "/bin/zelvorin-updater.exe";

  void SetUp() override { std::filesystem::create_directories(folder_.path() + "/bin"); }
};

TEST_F(StartUpdaterTest, StartsTheUpdaterWithItsEightArguments) {
  testing::place_fake_updater(updater_);
  ASSERT_TRUE(start_updater_beside(exe_, "runtime/updates/setup.exe", "AbC").has_value());
  // The updater inherits the working folder: its file appears here.
  EXPECT_EQ(testing::wait_for_updater_args(folder_.path()),
            (std::vector<std::string>{"--source", "runtime/updates/setup.exe", "--target", exe_,
                                      "--backup", folder_.path() + "/bin/client.bak.exe",
                                      "--expected-sha256", "AbC"}));
}

TEST_F(StartUpdaterTest, MissingOrUnstartableUpdater) {
  auto missing = start_updater_beside(exe_, "runtime/updates/setup.exe", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chain(),
            std::vector<std::string>{"zelvorin-updater no trobat a " + updater_});

  // A folder of that name passes the existence test, and then cannot start.
  std::filesystem::create_directory(updater_);
  auto folder = start_updater_beside(exe_, "runtime/updates/setup.exe", "x");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(), "no s'ha pogut llançar procés updater");
  EXPECT_TRUE(folder.error().os_error().has_value());

  auto no_folder = start_updater_beside("client.exe", "runtime/updates/setup.exe", "x");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().display(), "exe actual sense directori pare");
  EXPECT_FALSE(std::filesystem::exists(folder_.path() + "/updater-args.txt"));
}

TEST_F(StartUpdaterTest, LaunchChecksTheDigestBeforeAnythingElse) {
  write_file("runtime/updates/setup.exe", "package");
  auto launched = launch_updater("runtime/updates/setup.exe", "00");
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().display(), "hash no coincideix per runtime/updates/setup.exe");
  // With the right digest, the updater is looked for beside this test program.
  auto beside_tests = launch_updater("runtime/updates/setup.exe", platform::sha256_hex("package"));
  ASSERT_FALSE(beside_tests.has_value());
  EXPECT_TRUE(beside_tests.error().display().starts_with("zelvorin-updater no trobat a /"))
      << beside_tests.error().display();
}

// The hand-off locks the very file it checked, without waiting. A package
// that is held exclusively (by another pass that is replacing it, or by an
// updater at work) is refused with the lock's own words and nothing starts;
// another reader's shared lock is no obstacle.
TEST_F(StartUpdaterTest, LaunchRefusesAPackageItCannotLock) {
  const std::string path = "runtime/updates/setup.exe";
  write_file(path, "package");
  for (const int held : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(held == LOCK_EX ? "exclusive" : "shared");
    platform::UniqueFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), held | LOCK_NB), 0);
    auto launched = launch_updater(path, platform::sha256_hex("package"));
    ASSERT_FALSE(launched.has_value());
    if (held == LOCK_EX) {
      EXPECT_EQ(launched.error().chain(),
                (std::vector<std::string>{"no s'ha pogut bloquejar paquet " + path,
                                          "Resource temporarily unavailable (os error 11)"}));
    } else {  // Past the lock, the updater is looked for beside this test program.
      EXPECT_TRUE(launched.error().display().starts_with("zelvorin-updater no trobat a /"))
          << launched.error().display();
    }
  }
}

// Downloads from a real local HTTPS host into a scratch working folder.
class PackageDownloadTest : public UpdatePassTest {
 protected:
  const std::string path_ = "runtime/updates/setup.exe";
};

// A package that a hand-off holds, by its client's shared lock or an
// updater's exclusive one (each taken here by hand), is not replaced by
// another download, whole or broken off: that download fails, its own file
// goes, and the held file stays whole at its path. Once the lock is let go, a
// download replaces it.
TEST_F(PackageDownloadTest, PackageThatAHandOffHoldsIsNotReplaced) {
  const std::string held_bytes = "the package handed off";
  const std::string in_use = "paquet en us per una altra actualitzacio " + path_;
  const struct {
    std::string why;
    std::string answer;
    std::string error;
  } bodies[] = {
      {"whole body", http_response(200, kPackage), in_use},
      {"body broken off",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPackage.size()) + "\r\n\r\n" +
           kPackage.substr(0, 100),
       ""},
  };
  for (const int held : {LOCK_SH, LOCK_EX}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(body.why + (held == LOCK_SH ? ", shared lock" : ", exclusive lock"));
      std::filesystem::remove_all("runtime");
      write_file(path_, held_bytes);
      struct stat before;
      ASSERT_EQ(::stat(path_.c_str(), &before), 0);
      platform::UniqueFd holder(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), held | LOCK_NB), 0);
      answer("/files/setup.exe", body.answer);
      auto downloaded = download_update_package(package_url(), path_);
      ASSERT_FALSE(downloaded.has_value());
      if (!body.error.empty()) {
        EXPECT_EQ(downloaded.error().chain(), std::vector<std::string>{body.error});
      }
      struct stat after;
      ASSERT_EQ(::stat(path_.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(read_file(path_), held_bytes);
      EXPECT_THAT(entries_of("runtime/updates"), ElementsAre("setup.exe"));

      holder.reset();
      answer("/files/setup.exe", http_response(200, kPackage));
      auto replaced = download_update_package(package_url(), path_);
      ASSERT_TRUE(replaced.has_value()) << replaced.error().chain_text();
      EXPECT_EQ(read_file(path_), kPackage);
    }
  }
}

// The size of the largest file in `folder` that process `pid` holds open,
// whether it has a name there or none; -1 when it holds none.
long long largest_file_held_in(pid_t pid, const std::string& folder) {
  long long largest = -1;
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::error_code unreadable;  // The descriptor may be closed meanwhile.
    const std::string target = std::filesystem::read_symlink(entries->path(), unreadable).string();
    struct stat info;
    if (!unreadable && target.starts_with(folder + "/") &&
        ::stat(entries->path().c_str(), &info) == 0) {
      largest = std::max<long long>(largest, info.st_size);
    }
  }
  return largest;
}

// Waits, with a generous deadline, until `done` holds; false if it never did.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool has_unnamed_files(const std::string& folder) {
  return platform::UniqueFd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)).get() >=
         0;
}

// Process A (this one) downloads a package; process B starts the same
// download into the same working folder while A is half-way and is killed
// half-way itself. Whatever B did, A's check passes only because the file on
// disk holds the package, and until A is done the earlier file at the path
// stays whole. The host pauses each transfer at a set point, so the order of
// events does not depend on timing.
TEST_F(PackageDownloadTest, SecondDownloadKilledHalfWayChangesNothingOfTheFirst) {
  constexpr long long kSize = 4 << 20;
  constexpr long long kPiece = 64 << 10;
  const std::string package = random_bytes(static_cast<std::size_t>(kSize), 5);
  const std::string digest = platform::sha256_hex(package);
  write_file(path_, "the earlier package");
  const std::string folder = std::filesystem::canonical("runtime/updates").string();

  std::mutex mutex;
  std::condition_variable changed;
  bool resume_first = false;
  std::atomic<int> transfers = 0;
  // The first transfer stops after 2 MiB until told to go on; the second
  // sends 1 MiB and then nothing more.
  auto host = testing::HttpsTestServer::start(
      {.certificate_pem = credentials_.certificate_pem,
       .private_key_pem = credentials_.private_key_pem},
      [&](testing::HttpsTestConnection& c) {
        const bool first = ++transfers == 1;
        if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n")) {
          return;
        }
        for (long long at = 0; at < kSize; at += kPiece) {
          if (first && at == kSize / 2) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return resume_first; });
          }
          if (!first && at == kSize / 4) return c.stall();
          if (!c.write(std::string_view(package).substr(static_cast<std::size_t>(at),
                                                        static_cast<std::size_t>(kPiece)))) {
            return;
          }
        }
      });
  ASSERT_TRUE(host.has_value());
  const std::string url = (*host)->url("/files/setup.exe");

  Result<DownloadedPackage> first = fail(ChainedError::message("not run"));
  std::jthread process_a([&] { first = download_update_package(url, path_); });
  // On every way out: the first transfer goes on, so its thread can be joined.
  testing::OnScopeExit resume{[&] {
    {
      std::lock_guard lock(mutex);
      resume_first = true;
    }
    changed.notify_all();
  }};

  ASSERT_TRUE(wait_until([&] { return largest_file_held_in(::getpid(), folder) >= kSize / 2; }));
  EXPECT_TRUE(read_file(path_) == "the earlier package");

  pid_t b = -1;
  const std::string probe = ZELVORIN_DOWNLOAD_PROBE;
  char* const argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(url.c_str()),
                        const_cast<char*>(path_.c_str()), nullptr};
  ASSERT_EQ(::posix_spawn(&b, probe.c_str(), nullptr, nullptr, argv, environ), 0);
  const bool b_half_way = wait_until([&] { return largest_file_held_in(b, folder) >= kSize / 4; });
  ::kill(b, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(b, &status, 0), b);
  ASSERT_TRUE(b_half_way) << "the second download never wrote its first MiB";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_TRUE(read_file(path_) == "the earlier package");
  if (has_unnamed_files(folder)) {
    // Neither download has left anything with a name in the folder.
    EXPECT_THAT(entries_of("runtime/updates"), ElementsAre("setup.exe"));
  }

  resume.go();
  process_a.join();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->sha256_hex, digest);
  EXPECT_TRUE(verify_package_sha256(path_, digest, *first).has_value());
  EXPECT_EQ(platform::sha256_hex_of_file(path_).value(), digest);
  EXPECT_THAT(entries_of("runtime/updates"), ElementsAre("setup.exe"));
}

// Runs a download on a thread of its own and waits for it with a generous
// deadline, so that a download that blocks shows as a failure, not a hang;
// `set_free` then ends the wait it is stuck in.
Result<DownloadedPackage> download_without_hanging(const std::string& url, const std::string& path,
                                                   const std::function<void()>& set_free) {
  auto download =
      std::async(std::launch::async, [&] { return download_update_package(url, path); });
  if (download.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    ADD_FAILURE() << "the download blocked";
    set_free();
  }
  return download.get();
}

// Whatever stands at the package path is replaced by the rename, never opened
// for writing or waited on.
TEST_F(PackageDownloadTest, WhatStandsAtThePathIsReplacedWithoutBeingOpened) {
  answer("/files/setup.exe", http_response(200, kPackage));
  platform::UniqueFd listening;
  const struct {
    std::string kind;
    std::function<int()> plant;  // 0, or -1 with errno set.
  } cases[] = {
      {"symbolic link to another file",
       [&] { return ::symlink("../../precious.txt", path_.c_str()); }},
      {"symbolic link to nothing", [&] { return ::symlink("../../absent.txt", path_.c_str()); }},
      {"FIFO", [&] { return ::mkfifo(path_.c_str(), 0600); }},
      {"socket",
       [&] {
         listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
         path_.copy(address.sun_path, sizeof address.sun_path - 1);
         if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
             0) {
           return -1;
         }
         return ::listen(listening.get(), 1);
       }},
      {"device", [&] { return ::mknod(path_.c_str(), S_IFCHR | 0600, ::makedev(1, 3)); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all("runtime");
    std::filesystem::create_directories("runtime/updates");
    write_file("precious.txt", "precious");
    if (c.plant() != 0) {
      if (c.kind == "device" && errno == EPERM && ::geteuid() != 0) {
        std::cout << "Skipped the device row: making a device node needs root.\n";
        continue;
      }
      FAIL() << c.kind << ": " << std::strerror(errno);
    }
    Result<DownloadedPackage> downloaded = download_without_hanging(package_url(), path_, [&] {
      // A writer stuck opening a FIFO is set free by a reader that drains it.
      platform::UniqueFd drain(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      char buffer[64 * 1024];
      while (::read(drain.get(), buffer, sizeof buffer) > 0) {
      }
    });
    ASSERT_TRUE(downloaded.has_value()) << c.kind << ": " << downloaded.error().display();
    struct stat info;
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0) << c.kind;
    if (!S_ISREG(info.st_mode)) {  // Reading a FIFO left there would block.
      ADD_FAILURE() << c.kind << ": not a regular file at the path";
      continue;
    }
    EXPECT_TRUE(read_file(path_) == kPackage) << c.kind;
    EXPECT_TRUE(verify_package_sha256(path_, package_digest(), *downloaded).has_value()) << c.kind;
    EXPECT_EQ(read_file("precious.txt"), "precious") << c.kind;
    EXPECT_FALSE(std::filesystem::exists("absent.txt")) << c.kind;
    EXPECT_THAT(entries_of("runtime/updates"), ElementsAre("setup.exe")) << c.kind;
    listening.reset();
  }
}

// A folder at the path cannot be replaced by a rename, and a name the file
// system refuses cannot be created: both fail with the file system's error
// once the answer is accepted and before its body is read (the host sends
// the head and then waits for ever), and create nothing.
TEST_F(PackageDownloadTest, PathThatCannotTakeTheFileFailsBeforeTheBody) {
  auto host = testing::HttpsTestServer::start(
      {.certificate_pem = credentials_.certificate_pem,
       .private_key_pem = credentials_.private_key_pem},
      [](testing::HttpsTestConnection& c) {
        if (c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) c.stall();
      });
  ASSERT_TRUE(host.has_value());
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"runtime/updates/setup.exe", "Is a directory (os error 21)"},
      {"runtime/updates/" + std::string(256, 'n'), "File name too long (os error 36)"},
  };
  std::filesystem::create_directories("runtime/updates/setup.exe");
  for (const auto& c : cases) {
    const std::size_t requests_before = (*host)->requests().size();
    auto downloaded =
        download_without_hanging((*host)->url("/files/x"), c.path, [&] { (*host)->stop(); });
    ASSERT_FALSE(downloaded.has_value()) << c.path;
    EXPECT_EQ(downloaded.error().chain(), std::vector<std::string>{c.error}) << c.path;
    EXPECT_EQ((*host)->requests().size(), requests_before + 1) << c.path;
    EXPECT_THAT(entries_of("runtime/updates"), ElementsAre("setup.exe")) << c.path;
    EXPECT_TRUE(std::filesystem::is_empty("runtime/updates/setup.exe")) << c.path;
  }
  // The longest name the file system takes is fine, temporary names included.
  const std::string longest = "runtime/updates/" + std::string(255, 'n');
  answer("/files/" + std::string(255, 'n'), http_response(200, kPackage));
  auto downloaded =
      download_update_package(server_->url("/files/" + std::string(255, 'n')), longest);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().display();
  EXPECT_TRUE(read_file(longest) == kPackage);
}

TEST_F(PackageDownloadTest, RefusedRequestLeavesTheEarlierFileWhole) {
  write_file(path_, "the earlier package");
  auto refused = download_update_package(server_->url("/files/setup.exe"), path_);  // 404
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(read_file(path_) == "the earlier package");
  EXPECT_THAT(entries_of("runtime/updates"), ElementsAre("setup.exe"));
}

// The folders that the download makes are the account's alone, whatever the
// umask; folders that exist keep their mode; the package itself is private.
TEST_F(PackageDownloadTest, FoldersMadeForThePackageArePrivate) {
  answer("/files/setup.exe", http_response(200, kPackage));
  auto mode_of = [](const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  };
  const mode_t old_umask = ::umask(0);
  auto made = download_update_package(package_url(), path_);
  std::filesystem::remove_all("runtime");
  ::mkdir("runtime", 0755);
  auto beside_existing = download_update_package(package_url(), path_);
  const mode_t runtime_mode = mode_of("runtime");
  ::umask(old_umask);

  ASSERT_TRUE(made.has_value()) << made.error().display();
  ASSERT_TRUE(beside_existing.has_value()) << beside_existing.error().display();
  EXPECT_EQ(runtime_mode, 0755u);
  EXPECT_EQ(mode_of("runtime/updates"), 0700u);
  EXPECT_EQ(mode_of(path_), 0600u);
}

// The package's folders must be the account's own and closed to other
// accounts, reached without a symbolic link. A refused folder stops the
// download before any request and before anything is made or written, and
// the check before a hand-off refuses it as well, even with the very package
// in it.
TEST_F(PackageDownloadTest, FoldersThatOtherAccountsCouldChangeAreRefused) {
  constexpr uid_t kOtherAccount = 65534;
  const std::string here = std::filesystem::current_path().string();
  const struct {
    std::string why;
    std::function<bool()> plant;  // False with errno set when a step failed.
    std::string error;
    std::string untouched;  // A folder that must stay empty.
  } cases[] = {
      {"runtime a symbolic link",
       [] { return ::mkdir("elsewhere", 0700) == 0 && ::symlink("elsewhere", "runtime") == 0; },
       "enllac simbolic en lloc de carpeta runtime", "elsewhere"},
      {"runtime/updates a symbolic link to another account's folder",
       [] {
         return ::mkdir("runtime", 0700) == 0 && ::mkdir("elsewhere", 0700) == 0 &&
                ::chown("elsewhere", kOtherAccount, kOtherAccount) == 0 &&
                ::symlink("../elsewhere", "runtime/updates") == 0;
       },
       "enllac simbolic en lloc de carpeta runtime/updates", "elsewhere"},
      {"runtime/updates another account's",
       [] {
         return ::mkdir("runtime", 0700) == 0 && ::mkdir("runtime/updates", 0700) == 0 &&
                ::chown("runtime/updates", kOtherAccount, kOtherAccount) == 0;
       },
       "carpeta d'un altre compte runtime/updates", "runtime/updates"},
      {"runtime writable by its group",
       [] { return ::mkdir("runtime", 0700) == 0 && ::chmod("runtime", 0770) == 0; },
       "carpeta escrivible per altres comptes runtime", "runtime"},
      {"runtime/updates writable by others",
       [] {
         return ::mkdir("runtime", 0700) == 0 && ::mkdir("runtime/updates", 0700) == 0 &&
                ::chmod("runtime/updates", 0703) == 0;
       },
       "carpeta escrivible per altres comptes runtime/updates", "runtime/updates"},
      {"runtime/updates writable by all, sticky",
       [] {
         return ::mkdir("runtime", 0700) == 0 && ::mkdir("runtime/updates", 0700) == 0 &&
                ::chmod("runtime/updates", 01777) == 0;
       },
       "carpeta escrivible per altres comptes runtime/updates", "runtime/updates"},
      // The working folder is named by its absolute path. Whoever can rename
      // entries in it could put a runtime folder of its own in place.
      {"the working folder writable by all", [] { return ::chmod(".", 0777) == 0; },
       "carpeta escrivible per altres comptes " + here, "."},
      {"the working folder writable by its group, as a shared group folder",
       [] { return ::chmod(".", 02770) == 0; }, "carpeta escrivible per altres comptes " + here,
       "."},
      {"the working folder another account's",
       [] { return ::chown(".", kOtherAccount, kOtherAccount) == 0; },
       "carpeta d'un altre compte " + here, "."},
  };
  answer("/files/setup.exe", http_response(200, kPackage));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(::chmod(".", 0700), 0);
    ASSERT_EQ(::chown(".", ::geteuid(), ::getegid()), 0);
    std::filesystem::remove_all("runtime");
    std::filesystem::remove_all("elsewhere");
    if (!c.plant()) {
      if (errno == EPERM && ::geteuid() != 0) {
        std::cout << "Skipped \"" << c.why << "\": giving a folder away needs root.\n";
        continue;
      }
      FAIL() << std::strerror(errno);
    }
    const std::size_t requests_before = server_->requests().size();
    auto downloaded = download_update_package(package_url(), path_);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().chain(), std::vector<std::string>{c.error});
    EXPECT_EQ(server_->requests().size(), requests_before);
    EXPECT_TRUE(std::filesystem::is_empty(c.untouched));

    // The package itself in place, reached through the path as it stands.
    write_file(path_, kPackage);
    auto verified = verify_package_sha256(path_, package_digest());
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().chain(), std::vector<std::string>{c.error});
    auto launched = launch_updater(path_, package_digest());
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().chain(), std::vector<std::string>{c.error});
  }
  ASSERT_EQ(::chmod(".", 0700), 0);
  ASSERT_EQ(::chown(".", ::geteuid(), ::getegid()), 0);
}

// A working folder open to all with the sticky bit, like the system's
// temporary folder, is used: others cannot rename or remove what is ours in
// it.
TEST_F(PackageDownloadTest, StickyWorkingFolderOpenToAllIsUsed) {
  ASSERT_EQ(::chmod(".", 01777), 0);
  testing::OnScopeExit restore{[] { ::chmod(".", 0700); }};
  answer("/files/setup.exe", http_response(200, kPackage));
  auto downloaded = download_update_package(package_url(), path_);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().chain_text();
  EXPECT_EQ(read_file(path_), kPackage);
  EXPECT_TRUE(verify_package_sha256(path_, package_digest()).has_value());
}

// During a pass the package folder is renamed away and a symbolic link to
// another folder put at its name, while the host holds the body half-way. The
// package still lands in the folder the download opened, nothing lands where
// the link leads, and the hand-off, which opens the path anew, refuses the
// link.
TEST_F(PackageDownloadTest, FolderSwappedDuringAPassChangesNothingOfWhereThePackageGoes) {
  std::mutex mutex;
  std::condition_variable changed;
  bool half_sent = false;
  bool release = false;
  std::string package_url;  // Set before any request can arrive.
  auto host = testing::HttpsTestServer::start(
      {.certificate_pem = credentials_.certificate_pem,
       .private_key_pem = credentials_.private_key_pem},
      [&](testing::HttpsTestConnection& c) {
        if (c.target() == "/update/update.json") {
          std::unique_lock lock(mutex);
          const std::string url = package_url;
          lock.unlock();
          c.write(
              http_response(200, manifest({entry(kComponent, "0.1.6", url, package_digest())})));
          return;
        }
        const std::size_t half = kPackage.size() / 2;
        if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPackage.size()) +
                     "\r\n\r\n" + kPackage.substr(0, half))) {
          return;
        }
        std::unique_lock lock(mutex);
        half_sent = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        lock.unlock();
        c.write(std::string_view(kPackage).substr(half));
      });
  ASSERT_TRUE(host.has_value());
  {
    std::lock_guard lock(mutex);
    package_url = (*host)->url("/files/setup.exe");
  }
  const std::string manifest_url = (*host)->url("/update/update.json");
  auto passed = std::async(std::launch::async, [&] {
    return check_and_apply_update(kComponent, "0.1.5", manifest_url);
  });
  // On every way out the body goes on, so that the pass ends before its
  // future is destroyed.
  testing::OnScopeExit releaser{[&] {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }};
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return half_sent; }));
  }
  // The first half is in the download's file, which therefore exists.
  const std::string folder = std::filesystem::canonical("runtime/updates").string();
  ASSERT_TRUE(wait_until([&] {
    return largest_file_held_in(::getpid(), folder) >= static_cast<long long>(kPackage.size() / 2);
  }));
  std::filesystem::rename("runtime/updates", "runtime/moved");
  ASSERT_EQ(::mkdir("elsewhere", 0700), 0);
  ASSERT_EQ(::symlink("../elsewhere", "runtime/updates"), 0);
  releaser.go();
  const Status result = passed.get();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain(),
            std::vector<std::string>{"enllac simbolic en lloc de carpeta runtime/updates"});
  EXPECT_TRUE(read_file("runtime/moved/setup.exe") == kPackage);
  EXPECT_TRUE(std::filesystem::is_empty("elsewhere"));
  EXPECT_TRUE(logged().empty());
}

// The package is private whatever the umask: one that takes nothing from
// 0600 would not show a mode left to it, one that takes the owner's write bit
// (0277) does.
TEST_F(PackageDownloadTest, PackageIsPrivateWhateverTheUmask) {
  answer("/files/setup.exe", http_response(200, kPackage));
  std::filesystem::create_directories("runtime/updates");
  for (const mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    std::filesystem::remove(path_);
    const mode_t old_umask = ::umask(mask);
    auto downloaded = download_update_package(package_url(), path_);
    ::umask(old_umask);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().display();
    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(read_file(path_) == kPackage);
  }
}

// With the download's record, the check takes the digest computed while the
// package arrived and never reads the file back, which would double the time
// of a large update. Without the record it reads the file, which shows that
// the watch sees the reads.
TEST_F(PackageDownloadTest, CheckWithTheDownloadsRecordDoesNotReadThePackage) {
  answer("/files/setup.exe", http_response(200, kPackage));
  auto downloaded = download_update_package(package_url(), path_);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().display();
  testing::ReadWatch watch(path_);
  ASSERT_TRUE(watch.watching());

  EXPECT_TRUE(verify_package_sha256(path_, package_digest(), *downloaded).has_value());
  // The check passes; then no updater is found beside this test program.
  auto launched = launch_updater(path_, package_digest(), *downloaded);
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(launched.error().display().starts_with("zelvorin-updater no trobat a /"))
      << launched.error().display();
  EXPECT_THAT(watch.reads(), IsEmpty());

  EXPECT_TRUE(verify_package_sha256(path_, package_digest()).has_value());
  EXPECT_THAT(watch.reads(), Not(IsEmpty()));
}

// The digest thread refused: the download hashes on its own thread and the
// check still holds. The child process that cannot start threads downloads
// from this process's host (named in the environment, which the child's own
// run of this test keeps) and ends with 42 only when every check held.
TEST_F(PackageDownloadTest, RefusedDigestThreadMeansHashingOnTheDownloadingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string package = random_bytes(1 << 20, 9);  // Several of the digest's blocks.
  answer("/files/setup.exe", http_response(200, package));
  ::setenv("ZELVORIN_TEST_PACKAGE_URL", package_url().c_str(), /*overwrite=*/0);
  const std::string url = ::getenv("ZELVORIN_TEST_PACKAGE_URL");
  const std::string digest = platform::sha256_hex(package);
  EXPECT_EXIT(
      {
        if (!testing::refuse_new_threads(folder_.path())) ::_exit(3);
        auto downloaded = download_update_package(url, path_);
        if (!downloaded) ::_exit(4);
        if (downloaded->sha256_hex != digest) ::_exit(5);
        if (!verify_package_sha256(path_, digest, *downloaded)) ::_exit(6);
        if (!verify_package_sha256(path_, digest)) ::_exit(7);
        remove_own_folder();
        ::_exit(42);
      },
      ::testing::ExitedWithCode(42), "");
  ::unsetenv("ZELVORIN_TEST_PACKAGE_URL");
}

}  // namespace
}  // namespace zelvorin::update_client
