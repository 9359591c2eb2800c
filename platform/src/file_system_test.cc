#include "zelvorin/platform/file_system.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/scoped_working_folder.h"
#include "testing/scratch_directory.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

void write_plain(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class FileSystemTest : public ::testing::Test {
 protected:
  testing::ScratchDirectory scratch_;
};

TEST_F(FileSystemTest, ReadsWholeFilesByteForByte) {
  std::string large(200'001, '\0');  // Several read calls' worth.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  const std::string cases[] = {"", std::string("a\0b\r\n", 5), large};
  for (const std::string& bytes : cases) {
    write_plain(scratch_ / "f", bytes);
    Result<std::string> read = read_file_bytes(scratch_ / "f");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, bytes);
  }
}

TEST_F(FileSystemTest, ReadTextChecksUtf8AndKeepsEverythingElse) {
  write_plain(scratch_ / "bom", "\xEF\xBB\xBF pass \r\n");
  EXPECT_EQ(read_file_text(scratch_ / "bom").value(), "\xEF\xBB\xBF pass \r\n");

  for (std::string_view bad : {"\xFF", "ok\xC3", "\xED\xA0\x80" /* a surrogate */}) {
    write_plain(scratch_ / "bad", bad);
    Result<std::string> read = read_file_text(scratch_ / "bad");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "stream did not contain valid UTF-8");
    EXPECT_TRUE(read_file_bytes(scratch_ / "bad"));  // Bytes are bytes.
  }
}

TEST_F(FileSystemTest, ReadFailuresAreOsErrors) {
  struct Case {
    std::string path;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {scratch_ / "missing", ENOENT, "No such file or directory (os error 2)"},
      {scratch_.path(), EISDIR, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    for (auto read : {read_file_bytes, read_file_text}) {
      Result<std::string> result = read(c.path);
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().os_error(), c.error);
      EXPECT_EQ(result.error().display(), c.text);
    }
  }
}

TEST_F(FileSystemTest, CreateDirAllMakesParentsAndAcceptsExistingFolders) {
  for (const char* path : {"a/b/c", "a/b/c", "a/b", "d/e/", "d//f"}) {
    Status made = create_dir_all(scratch_ / path);
    ASSERT_TRUE(made) << path << ": " << made.error().display();
    EXPECT_TRUE(std::filesystem::is_directory(scratch_ / path)) << path;
  }
}

TEST_F(FileSystemTest, CreateDirAllGivesItsModeOnlyToTheFoldersItMakes) {
  ASSERT_EQ(::mkdir((scratch_ / "a").c_str(), 0755), 0);
  const mode_t old_umask = ::umask(0);
  Status made = create_dir_all(scratch_ / "a/b/c", 0700);
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().display();
  for (const auto& [folder, mode] : {std::pair{"a", 0755u}, {"a/b", 0700u}, {"a/b/c", 0700u}}) {
    struct stat info;
    ASSERT_EQ(::stat((scratch_ / folder).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << folder;
  }
}

TEST_F(FileSystemTest, CreateDirAllRefusesPlainFileInTheWay) {
  write_plain(scratch_ / "runtime", "x");
  Status over_file = create_dir_all(scratch_ / "runtime");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().os_error(), EEXIST);
  Status under_file = create_dir_all(scratch_ / "runtime/updates");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_error(), ENOTDIR);
}

// What open_folder showed its check: the path text of each component and
// what stood there.
struct Shown {
  std::string folder;
  bool link;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& shown) {
  return os << shown.folder << (shown.link ? " (link)" : "");
}

FolderWalk recording_walk(std::vector<Shown>& shown, std::optional<mode_t> create_mode) {
  return {.create_mode = create_mode,
          .check = [&shown](std::string_view folder, const struct stat& entry) -> Status {
            shown.push_back({std::string(folder), S_ISLNK(entry.st_mode)});
            if (S_ISLNK(entry.st_mode)) return fail(ChainedError::message("refused"));
            return {};
          },
          .check_start = [&shown](std::string_view folder, const struct stat&) -> Status {
            shown.push_back({"start " + std::string(folder), false});
            return {};
          }};
}

// Each component is shown as the caller wrote it, after the starting point;
// what is missing is made with exactly the mode asked for.
TEST_F(FileSystemTest, OpenFolderShowsEachComponentAndMakesWhatIsMissing) {
  testing::ScopedWorkingFolder working;
  ASSERT_EQ(::mkdir("a", 0755), 0);
  std::vector<Shown> shown;
  const mode_t old_umask = ::umask(0277);
  Result<UniqueFd> made = open_folder("a//b/./c/", recording_walk(shown, 0700));
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_THAT(shown, ElementsAre(Shown{"start .", false}, Shown{"a", false}, Shown{"a//b", false},
                                 Shown{"a//b/./c", false}));
  struct stat held;
  struct stat at_path;
  ASSERT_EQ(::fstat(made->get(), &held), 0);
  ASSERT_EQ(::stat("a/b/c", &at_path), 0);
  EXPECT_EQ(held.st_ino, at_path.st_ino);
  EXPECT_EQ(at_path.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat("a", &at_path), 0);
  EXPECT_EQ(at_path.st_mode & 07777, 0755u);

  // An absolute path starts at "/".
  shown.clear();
  const std::string absolute = working.path() + "/a/b";
  ASSERT_TRUE(open_folder(absolute, recording_walk(shown, std::nullopt)));
  std::vector<Shown> expected = {{"start /", false}};
  for (std::size_t slash = absolute.find('/', 1);; slash = absolute.find('/', slash + 1)) {
    expected.push_back({absolute.substr(0, slash), false});
    if (slash == std::string::npos) break;
  }
  EXPECT_EQ(shown, expected);
}

// The starting point is shown as the walk holds it, and a refusal there ends
// the walk before anything is opened or made.
TEST_F(FileSystemTest, OpenFolderRefusedAtItsStartMakesNothing) {
  testing::ScopedWorkingFolder working;
  struct stat working_folder;
  ASSERT_EQ(::stat(".", &working_folder), 0);
  ino_t shown_inode = 0;
  Result<UniqueFd> opened = open_folder(
      "a/b", {.create_mode = 0700,
              .check = [](std::string_view, const struct stat&) -> Status {
                return fail(ChainedError::message("not reached"));
              },
              .check_start = [&](std::string_view folder, const struct stat& entry) -> Status {
                shown_inode = entry.st_ino;
                return fail(ChainedError::message("start refused " + std::string(folder)));
              }});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain(), std::vector<std::string>{"start refused ."});
  EXPECT_EQ(shown_inode, working_folder.st_ino);
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

// No symbolic link is followed, at any depth; the check has its say on one,
// and nothing is made beyond what it refused or beyond anything in the way.
TEST_F(FileSystemTest, OpenFolderFollowsNoLinkAndMakesNothingBeyondTheWay) {
  testing::ScopedWorkingFolder working;
  ASSERT_EQ(::mkdir("target", 0700), 0);
  const struct {
    std::string why;
    std::function<void()> plant;
    std::string error;
    std::vector<Shown> shown;
  } cases[] = {
      {"a link first", [] { ASSERT_EQ(::symlink("target", "a"), 0); }, "refused", {{"a", true}}},
      {"a link last",
       [] {
         ASSERT_EQ(::mkdir("a", 0700), 0);
         ASSERT_EQ(::symlink("../target", "a/b"), 0);
       },
       "refused",
       {{"a", false}, {"a/b", true}}},
      {"a file in the way",
       [] {
         ASSERT_EQ(::mkdir("a", 0700), 0);
         write_plain("a/b", "");
       },
       "Not a directory (os error 20)",
       {{"a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all("a");
    c.plant();
    std::vector<Shown> shown;
    Result<UniqueFd> opened = open_folder("a/b/c", recording_walk(shown, 0700));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), c.error);
    std::vector<Shown> expected = {{"start .", false}};
    expected.insert(expected.end(), c.shown.begin(), c.shown.end());
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(std::filesystem::is_empty("target"));
    // Without a check a link is only something in the way.
    Result<UniqueFd> unchecked = open_folder("a/b/c");
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().os_error(), ENOTDIR);
  }
  std::filesystem::remove_all("a");
  Result<UniqueFd> missing = open_folder("a/b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists("a"));
}

// A file made in an open folder is published there, even once that folder
// has been renamed and a link to another put at its old name.
TEST_F(FileSystemTest, UnpublishedFileInAnOpenFolderIsPublishedThere) {
  testing::ScopedWorkingFolder working;
  ASSERT_EQ(::mkdir("elsewhere", 0700), 0);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    std::filesystem::remove_all("folder");
    std::filesystem::remove_all("moved");
    ASSERT_EQ(::mkdir("folder", 0700), 0);
    Result<UniqueFd> opened = open_folder("folder");
    ASSERT_TRUE(opened) << opened.error().display();
    const SharedFd folder = std::make_shared<const UniqueFd>(std::move(*opened));
    Result<UnpublishedFile> file = named ? UnpublishedFile::create_named_in(folder, "package")
                                         : UnpublishedFile::create_in(folder, "package");
    ASSERT_TRUE(file) << file.error().display();
    ASSERT_TRUE(write_all_to_fd(file->fd(), "new"));
    std::filesystem::rename("folder", "moved");
    ASSERT_EQ(::symlink("elsewhere", "folder"), 0);
    Status published = file->publish();
    ASSERT_TRUE(published) << published.error().display();
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_file_bytes("moved/package").value(), "new");
    EXPECT_THAT(entries_of("moved"), ElementsAre("package"));
    EXPECT_TRUE(std::filesystem::is_empty("elsewhere"));
  }
}

// Both ways of replacing a file: through an unnamed file, and the named
// temporary file that file systems without unnamed files get.
using ReplaceFunction = Status (*)(const std::string&, std::string_view);
const ReplaceFunction kReplaceWays[] = {replace_file, replace_file_through_named_temporary};

TEST_F(FileSystemTest, ReplaceFileCreatesPrivateFileAndReplacesWhole) {
  for (const ReplaceFunction replace : kReplaceWays) {
    const std::string path = scratch_ / "config.json";
    std::filesystem::remove(path);
    const mode_t old_umask = ::umask(0);  // The mode must not depend on the umask.
    Status created = replace(path, "first content, long");
    ::umask(old_umask);
    ASSERT_TRUE(created) << created.error().display();
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_TRUE(replace(path, "short"));
    EXPECT_EQ(read_file_bytes(path).value(), "short");  // No tail of the old content.
    EXPECT_THAT(entries_of(scratch_.path()), ElementsAre("config.json"));
  }
}

TEST_F(FileSystemTest, ReplaceFileFailureLeavesNoTemporaryFile) {
  for (const ReplaceFunction replace : kReplaceWays) {
    // A missing folder is not created.
    Status no_folder = replace(scratch_ / "runtime/client-config.enc.json", "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().os_error(), ENOENT);
    EXPECT_THAT(entries_of(scratch_.path()), IsEmpty());

    // A folder in the place of the file fails at the rename, after the
    // temporary file was written.
    ASSERT_TRUE(create_dir_all(scratch_ / "taken"));
    Status over_folder = replace(scratch_ / "taken", "x");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().os_error(), EISDIR);
    EXPECT_THAT(entries_of(scratch_.path()), ElementsAre("taken"));
    std::filesystem::remove(scratch_ / "taken");
  }
}

TEST_F(FileSystemTest, ReplaceFileRemovesTemporaryFilesOfEarlierInterruptedWrites) {
  const char* const names[] = {
      "config.json.tmp-a1B2c3",   // Left by an interrupted write: removed.
      "config.json.tmp-Zz9Zz9",   // Removed.
      "config.json.tmp-a1B2c",    // Not the pattern: kept.
      "config.json.tmp-a1B2c3d",  // Kept.
      "config.json.tmp-a1B-c3",   // Kept.
      "other.json.tmp-a1B2c3",    // Another file's: kept.
  };
  for (const ReplaceFunction replace : kReplaceWays) {
    for (const char* name : names) write_plain(scratch_ / name, "left");
    ASSERT_TRUE(replace(scratch_ / "config.json", "new"));
    EXPECT_THAT(entries_of(scratch_.path()),
                ::testing::UnorderedElementsAre("config.json", "config.json.tmp-a1B2c",
                                                "config.json.tmp-a1B2c3d", "config.json.tmp-a1B-c3",
                                                "other.json.tmp-a1B2c3"));
    EXPECT_EQ(read_file_bytes(scratch_ / "config.json").value(), "new");
  }
}

TEST_F(FileSystemTest, ReplaceFileTakesTheLongestNameTheFileSystemTakes) {
  for (const ReplaceFunction replace : kReplaceWays) {
    const std::string path = scratch_ / std::string(NAME_MAX, 'n');
    Status written = replace(path, "content");
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(read_file_bytes(path).value(), "content");
    EXPECT_THAT(entries_of(scratch_.path()), ElementsAre(std::string(NAME_MAX, 'n')));
  }
}

// Until it is published nobody can reach the new file, and an earlier file at
// the path stays as it was; the rename replaces a symbolic link, not what it
// leads to. The named kind can be seen in the folder, but not at the path.
TEST_F(FileSystemTest, UnpublishedFileIsOutOfReachUntilPublished) {
  const std::string path = scratch_ / "package";
  const bool unnamed_files =
      UniqueFd(::open(scratch_.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)).get() >= 0;
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    write_plain(path, "earlier");
    {
      Result<UnpublishedFile> dropped =
          named ? UnpublishedFile::create_named(path) : UnpublishedFile::create(path);
      ASSERT_TRUE(dropped) << dropped.error().display();
      ASSERT_TRUE(write_all_to_fd(dropped->fd(), "dropped"));
    }
    EXPECT_EQ(read_file_bytes(path).value(), "earlier");
    EXPECT_THAT(entries_of(scratch_.path()), ElementsAre("package"));

    Result<UnpublishedFile> file =
        named ? UnpublishedFile::create_named(path) : UnpublishedFile::create(path);
    ASSERT_TRUE(file) << file.error().display();
    ASSERT_TRUE(write_all_to_fd(file->fd(), "new"));
    EXPECT_EQ(read_file_bytes(path).value(), "earlier");
    if (named) {
      EXPECT_THAT(
          entries_of(scratch_.path()),
          ::testing::UnorderedElementsAre("package", MatchesRegex("package\\.tmp-[A-Za-z0-9]{6}")));
    } else if (unnamed_files) {
      EXPECT_THAT(entries_of(scratch_.path()), ElementsAre("package"));
    }

    write_plain(scratch_ / "elsewhere", "elsewhere");
    std::filesystem::remove(path);
    ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
    Status published = file->publish();
    ASSERT_TRUE(published) << published.error().display();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(read_file_bytes(path).value(), "new");
    EXPECT_EQ(read_file_bytes(scratch_ / "elsewhere").value(), "elsewhere");
    ASSERT_TRUE(file->close());
    std::filesystem::remove(scratch_ / "elsewhere");
    EXPECT_THAT(entries_of(scratch_.path()), ElementsAre("package"));
  }
}

// Without /proc an unnamed file could never be linked in, so replace_file
// takes a named temporary file. A child process hides /proc in a mount
// namespace of its own (which needs root) and ends with 42 only when every
// check held there.
TEST_F(FileSystemTest, ReplaceFileWithoutProcTakesANamedTemporaryFile) {
  const std::string path = scratch_ / "config.json";
  constexpr int kNoNamespace = 77;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Private first, so that hiding /proc cannot reach the parent's mounts.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, "size=16k") != 0) {
      ::_exit(kNoNamespace);
    }
    if (::access("/proc/self/fd", F_OK) == 0) ::_exit(3);
    {
      Result<UnpublishedFile> file = UnpublishedFile::create(path);
      if (!file) ::_exit(4);
      // The named kind shows in the folder.
      if (entries_of(scratch_.path()).size() != 1) ::_exit(5);
    }
    if (!replace_file(path, "written without /proc")) ::_exit(6);
    ::_exit(42);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "no mount namespace of its own for a child process here (it needs root)";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
  EXPECT_EQ(read_file_bytes(path).value(), "written without /proc");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THAT(entries_of(scratch_.path()), ElementsAre("config.json"));
  EXPECT_EQ(::access("/proc/self/fd", F_OK), 0);  // This process's /proc is untouched.
}

// The umask for one scope, put back on every way out.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A new file gets 0600 whatever the umask, the unnamed kind too: a umask that
// takes nothing from 0600 would not show a mode left to it, one that takes
// the owner's write bit (0277) does.
TEST_F(FileSystemTest, ReplaceFileGivesMode0600WhateverTheUmask) {
  const std::string path = scratch_ / "config.json";
  for (const ReplaceFunction replace : kReplaceWays) {
    for (const mode_t mask : {0000, 0022, 0077, 0277}) {
      SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
      std::filesystem::remove(path);
      Status written;
      {
        const ScopedUmask umask(mask);
        written = replace(path, "private");
      }
      ASSERT_TRUE(written) << written.error().display();
      struct stat info;
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file_bytes(path).value(), "private");
    }
  }
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Makes open and openat fail with EOPNOTSUPP when they are asked for an
// unnamed file (O_TMPFILE), as on a file system without unnamed files, for
// the calling thread and every process it starts, for good: so it belongs in
// a child process. glibc's open() calls openat. False when the filter cannot
// be installed.
bool refuse_unnamed_files() {
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);
  // O_TMPFILE holds O_DIRECTORY too, which folders are opened with.
  constexpr std::uint32_t kUnnamedFileFlag = O_TMPFILE & ~O_DIRECTORY;
  // The low half of an argument, on these little-endian machines.
  constexpr auto argument = [](std::uint32_t index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
  };
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArchOffset),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 8),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumberOffset),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),  // openat's flags
      BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
#ifdef __NR_open
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),  // open's flags
#else
      BPF_JUMP(BPF_JMP | BPF_JA, 3, 0, 0),
      BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamedFileFlag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{.len = static_cast<unsigned short>(std::size(program)),
                          .filter = program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
#else
  return false;
#endif
}

// Where the file system refuses unnamed files with EOPNOTSUPP, replace_file
// takes a named temporary file: the whole file arrives, private, and no
// temporary stays. A child process refuses unnamed files to itself and ends
// with 42 only when every check held there.
TEST_F(FileSystemTest, ReplaceFileWhereUnnamedFilesAreRefused) {
  const std::string path = scratch_ / "config.json";
  std::string content(300'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  constexpr int kNoFilter = 77;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!refuse_unnamed_files()) ::_exit(kNoFilter);
    errno = 0;
    if (::open(scratch_.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) >= 0 ||
        errno != EOPNOTSUPP) {
      ::_exit(3);
    }
    const ScopedUmask umask(0022);
    if (!replace_file(path, content)) ::_exit(4);
    const Result<std::string> read = read_file_bytes(path);
    if (!read || *read != content) ::_exit(5);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 07777) != 0600) ::_exit(6);
    if (entries_of(scratch_.path()) != std::vector<std::string>{"config.json"}) ::_exit(7);
    ::_exit(42);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) {
    GTEST_SKIP() << "no seccomp filter for a child process here";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
  EXPECT_TRUE(read_file_bytes(path).value() == content);
  EXPECT_THAT(entries_of(scratch_.path()), ElementsAre("config.json"));
}

// True when process `pid` holds a file without a name made in `folder`,
// which /proc shows as "<folder>/#<inode> (deleted)".
bool holds_unnamed_file_in(pid_t pid, const std::string& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::error_code unreadable;  // The descriptor may be closed meanwhile.
    const std::string target = std::filesystem::read_symlink(entries->path(), unreadable).string();
    if (!unreadable && target.starts_with(folder + "/#") && target.ends_with(" (deleted)")) {
      return true;
    }
  }
  return false;
}

// Kills and reaps a child process on every path out of a test.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { kill_and_reap(); }
  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

TEST_F(FileSystemTest, ReplaceFileKilledDuringTheWriteLeavesNoFileBehind) {
  const std::string folder = std::filesystem::canonical(scratch_.path()).string();
  const std::string path = folder + "/client-config.enc.json";
  ASSERT_TRUE(replace_file(path, "old"));
  if (UniqueFd probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
      probe.get() < 0) {
    GTEST_SKIP() << "no unnamed files on the file system of " << folder;
  }

  // The child writes the file again and again until it is killed. It is
  // stopped whenever it holds its unnamed file, and killed if it still
  // holds it once stopped: then it is certainly inside the write, before
  // the file got any name. No timing decides it.
  const std::string big(32 << 20, 'n');
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) (void)replace_file(path, big);
  }
  ChildGuard child(pid);
  bool killed_during_write = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!killed_during_write && std::chrono::steady_clock::now() < deadline) {
    if (!holds_unnamed_file_in(pid, folder)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, WUNTRACED), pid);
    if (holds_unnamed_file_in(pid, folder)) {
      killed_during_write = true;
    } else {
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
    }
  }
  child.kill_and_reap();
  ASSERT_TRUE(killed_during_write) << "the child, once stopped, never held an unnamed file";

  EXPECT_THAT(entries_of(folder), ElementsAre("client-config.enc.json"));
  const std::string left = read_file_bytes(path).value();
  EXPECT_TRUE(left == "old" || left == big) << left.size() << " bytes";
}

TEST_F(FileSystemTest, ReplaceFileReaderSeesOldOrNewNeverAMix) {
  const std::string path = scratch_ / "f";
  const std::string small(1000, 'a');
  const std::string big(300'000, 'b');
  ASSERT_TRUE(replace_file(path, small));
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done) {
      Result<std::string> seen = read_file_bytes(path);
      if (!seen || (*seen != small && *seen != big)) ++torn;
    }
  });
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(replace_file(path, i % 2 ? small : big));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(FileSystemTest, PathExistsWhenMetadataIsReadable) {
  write_plain(scratch_ / "file", "");
  ASSERT_TRUE(create_dir_all(scratch_ / "folder"));
  ASSERT_EQ(::symlink((scratch_ / "missing").c_str(), (scratch_ / "dangling").c_str()), 0);
  EXPECT_TRUE(path_exists(scratch_ / "file"));
  EXPECT_TRUE(path_exists(scratch_ / "folder"));
  EXPECT_FALSE(path_exists(scratch_ / "missing"));
  EXPECT_FALSE(path_exists(scratch_ / "dangling"));
}

TEST(CurrentExePathTest, NamesThisTestProgram) {
  Result<std::string> path = current_exe_path();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_THAT(*path, StartsWith("/"));
  EXPECT_THAT(*path, EndsWith("/platform_test"));
  EXPECT_TRUE(path_exists(*path));
}

TEST(WriteAllToFdTest, DeliversEverythingThroughAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string sent(1 << 20, 'z');  // Far more than a pipe buffer holds.
  sent[12345] = 'q';
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, got);
    ::close(ends[0]);
  });
  Status written = write_all_to_fd(ends[1], sent);
  ::close(ends[1]);
  reader.join();
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(received == sent);
}

// Gathered pieces through a pipe that a slow reader keeps full, with an
// interval timer breaking into the writes: calls then end partway through a
// piece, or fail with EINTR before any byte, and the stream must still come
// out whole and in order. More pieces than one call takes, empty ones among
// them.
TEST(WriteAllToFdTest, GatheredPiecesSurvivePartialAndInterruptedWrites) {
  std::vector<std::string> texts;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::size_t size = i % 7 == 0 ? 0 : 1000 + static_cast<std::size_t>(i) * 997;
    std::string text(size, '\0');
    for (std::size_t j = 0; j < size; ++j) text[j] = static_cast<char>('a' + (i + j) % 26);
    expected += text;
    texts.push_back(std::move(text));
  }
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  struct sigaction on_alarm {};
  on_alarm.sa_handler = [](int) {};
  sigemptyset(&on_alarm.sa_mask);
  on_alarm.sa_flags = 0;  // No restart: an interrupted write returns early.
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &previous), 0);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);

  std::string received;
  std::thread reader([&] {
    ::pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);  // The writer gets every alarm.
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ::close(ends[0]);
  });
  const itimerval every_millisecond{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_REAL, &every_millisecond, nullptr);
  Status written = write_all_to_fd(ends[1], pieces);
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::close(ends[1]);
  reader.join();
  ::sigaction(SIGALRM, &previous, nullptr);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(WriteAllToFdTest, ReportsTheOsError) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Status written = write_all_to_fd(full, "line\n");
  const std::string_view pieces[] = {"li", "ne\n"};
  Status gathered = write_all_to_fd(full, pieces);
  ::close(full);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "No space left on device (os error 28)");
  ASSERT_FALSE(gathered);
  EXPECT_EQ(gathered.error().display(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace zelvorin::platform
