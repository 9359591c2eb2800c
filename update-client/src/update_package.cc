#include "zelvorin/update_client/update_package.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "background_digest.h"
#include "zelvorin/platform/file_system.h"
#include "zelvorin/platform/https_client.h"
#include "zelvorin/platform/process.h"
#include "zelvorin/platform/sha256.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::update_client {
namespace {

FileIdentity identity_of(const struct stat& s) {
  return {.device = s.st_dev,
          .inode = s.st_ino,
          .size = s.st_size,
          .modified = s.st_mtim,
          .changed = s.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Where a package path leads: its folder part, as open_folder takes it (""
// for the working folder), and the name in that folder; a path that ends in
// "/" names the folder itself.
struct PackagePlace {
  std::string_view folder;
  std::string name;
};

PackagePlace place_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string name(name_start < path.size() ? std::string_view(path).substr(name_start) : ".");
  if (slash == std::string::npos) return {std::string_view(), std::move(name)};
  return {std::string_view(path).substr(0, slash == 0 ? 1 : slash), std::move(name)};
}

// The package's folders must be the account's own and closed to every other
// account, or another account could put its own bytes at the package path
// after the check, or send the download somewhere else. A symbolic link is
// refused outright, since what it leads to can change at any time.
Status check_trusted_folder(std::string_view folder, const struct stat& entry) {
  if (S_ISLNK(entry.st_mode)) {
    return fail(ChainedError::message("enllac simbolic en lloc de carpeta " + std::string(folder)));
  }
  if (entry.st_uid != ::geteuid()) {
    return fail(ChainedError::message("carpeta d'un altre compte " + std::string(folder)));
  }
  if ((entry.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(
        ChainedError::message("carpeta escrivible per altres comptes " + std::string(folder)));
  }
  return {};
}

// The working folder as an error names it: its absolute path, or "." when
// the system has none to give (the folder was removed).
std::string working_folder_text() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  return error ? "." : folder.string();
}

// The working folder, where the walk starts, may be shared, but no other
// account may be able to move what is ours in it: whoever can rename
// "runtime" away can put a folder of its own at the name, which the updater,
// handed the relative path, would then take its package from. It must belong
// to the account or to root, and one that its group or others can write
// must have the sticky bit, which keeps them from renaming or removing
// entries they do not own (as in the system's temporary folder).
Status check_working_folder(std::string_view folder, const struct stat& entry) {
  const std::string shown = folder == "." ? working_folder_text() : std::string(folder);
  if (entry.st_uid != ::geteuid() && entry.st_uid != 0) {
    return fail(ChainedError::message("carpeta d'un altre compte " + shown));
  }
  if ((entry.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (entry.st_mode & S_ISVTX) == 0) {
    return fail(ChainedError::message("carpeta escrivible per altres comptes " + shown));
  }
  return {};
}

// Refuses, before any byte of the body is read, a name that the file would
// not reach: one the file system refuses (ENAMETOOLONG, EACCES, ...), and a
// folder, which the publishing rename cannot replace. Anything else at the
// name is replaced without being opened.
Status check_package_name(int folder, const std::string& name) {
  struct stat info;
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(ChainedError::last_os_error());
  }
  if (S_ISDIR(info.st_mode)) return fail(ChainedError::os(EISDIR));
  return {};
}

// A package that a hand-off still holds is never replaced: the client that
// handed it off keeps a shared lock on it for as long as it lives, and an
// updater takes an exclusive one while it works. So the file goes under its
// name only when no one holds a lock on the file that stands there. The
// publications of all passes go one at a time, under an exclusive lock on
// the folder, so that no other can put a file at the name between the look
// and the rename; and the file that stands there is held with an exclusive
// lock of its own across the rename, so that no hand-off can lock it
// meanwhile (one that tries fails, and the next pass starts again).
// Errors: "paquet en us per una altra actualitzacio {path}" while a lock is
// held; the operating-system error of a lock (EWOULDBLOCK when another pass
// keeps the folder's for 30 seconds) or of the rename.
Status publish_unless_held(platform::UnpublishedFile& file, int folder, const std::string& name,
                           const std::string& path) {
  platform::UniqueFd one_at_a_time(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (one_at_a_time.get() < 0) return fail(ChainedError::last_os_error());
  // Other passes hold it only for a look and a rename; one that never lets
  // go (a stopped process) must not hold this pass up for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::flock(one_at_a_time.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
      return fail(ChainedError::last_os_error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Only a regular file can be a handed-off package; anything else at the
  // name is replaced without being opened.
  platform::UniqueFd standing;
  if (auto opened = platform::open_regular_file_at(folder, name)) standing = std::move(*opened);
  if (standing.get() >= 0 && ::flock(standing.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(ChainedError::message("paquet en us per una altra actualitzacio " + path));
    }
    return fail(ChainedError::last_os_error());
  }
  return file.publish();
}

// Streams an accepted answer's body into a private file in the package's
// folder, made only once the answer is accepted, so that a refused request
// leaves an earlier file of the same name untouched; it is published under
// its name when the copy ends, whole or not, unless a hand-off holds the
// file that stands there.
class PackageFileSink : public platform::HttpBodySink {
 public:
  PackageFileSink(const std::string& path, platform::SharedFd folder, std::string name)
      : path_(path), folder_(std::move(folder)), name_(std::move(name)) {}

  Status on_answer() override {
    if (Status usable = check_package_name(folder_->get(), name_); !usable) return usable;
    Result<platform::UnpublishedFile> file = platform::UnpublishedFile::create_in(folder_, name_);
    if (!file) return fail(std::move(file.error()));
    file_.emplace(std::move(*file));
    digest_.emplace();  // Its thread starts only for a body that will be stored.
    return {};
  }
  Status on_body(std::string_view piece) override {
    digest_->update(piece);
    return platform::write_all_to_fd(file_->fd(), piece);
  }

  // The pieces of one read go to the file in one call.
  Status on_body_pieces(std::span<const std::string_view> pieces) override {
    for (const std::string_view piece : pieces) digest_->update(piece);
    return platform::write_all_to_fd(file_->fd(), pieces);
  }

  // Publishes the whole body and describes the file. Its identity is taken
  // from the file itself after the rename, which changes its change time; by
  // then another download may have put its own file at the path, which the
  // identity then tells apart. A write through the path between the rename
  // and that look would go unseen, so the size and modification time from
  // before the rename must still hold; otherwise the record keeps the state
  // from before the rename, which no later look at the path matches, and the
  // check reads the file.
  Result<DownloadedPackage> finish() {
    struct stat before;
    if (::fstat(file_->fd(), &before) != 0) return fail(ChainedError::last_os_error());
    if (Status published = publish_unless_held(*file_, folder_->get(), name_, path_); !published) {
      return fail(std::move(published.error()));
    }
    struct stat written;
    if (::fstat(file_->fd(), &written) != 0) return fail(ChainedError::last_os_error());
    if (written.st_size != before.st_size || !same_time(written.st_mtim, before.st_mtim)) {
      written = before;
    }
    // Some file systems report a failed write-back only when the file closes.
    if (Status closed = file_->close(); !closed) return fail(std::move(closed.error()));
    return DownloadedPackage{.path = path_,
                             .sha256_hex = digest_->finish_hex(),
                             .identity = identity_of(written),
                             .folder = folder_};
  }

  // A copy that failed part-way still leaves the bytes written so far under
  // the name, on the same terms. The copy's own error is the one reported, so
  // a failure to publish them is dropped.
  void publish_partial() {
    if (file_) (void)publish_unless_held(*file_, folder_->get(), name_, path_);
  }

 private:
  const std::string& path_;
  const platform::SharedFd folder_;
  const std::string name_;
  std::optional<platform::UnpublishedFile> file_;
  std::optional<BackgroundDigest> digest_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_folder(int a, int b) {
  struct stat first;
  struct stat second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && same_file(first, second);
}

// The package as the check found it: its folder, opened anew from the path
// text, its name there, and the file, open for reading.
struct CheckedPackage {
  platform::UniqueFd folder;
  std::string name;
  platform::UniqueFd file;
};

// Checks the digest of the package at `path`. Its folder is opened anew from
// the path text, since that text is what the updater will be handed, and the
// package in it is opened once, as a regular file, without following a link
// or waiting on a FIFO. The digest is the download's while the folder is the
// one the download published in and the file opened is the very file it
// published, unchanged; otherwise it is read from the file opened.
Result<CheckedPackage> check_digest(const std::string& path, std::string_view expected,
                                    const DownloadedPackage* downloaded) {
  PackagePlace place = place_of(path);
  auto folder =
      open_trusted_folder(place.folder, /*make_missing=*/false, "no s'ha pogut llegir " + path);
  if (!folder) return fail(std::move(folder.error()));
  struct stat opened;
  auto file = platform::open_regular_file_at(folder->get(), place.name, &opened);
  if (!file) return fail(std::move(file.error()).context("no s'ha pogut llegir " + path));
  const bool recorded = downloaded != nullptr && downloaded->folder &&
                        same_folder(folder->get(), downloaded->folder->get()) &&
                        identity_of(opened) == downloaded->identity;
  Result<std::string> digest = recorded ? Result<std::string>(downloaded->sha256_hex)
                                        : platform::sha256_hex_of_open_file(file->get());
  if (!digest) return fail(std::move(digest.error()).context("no s'ha pogut llegir " + path));
  if (!digest_texts_match(*digest, expected)) {
    return fail(ChainedError::message("expected " + std::string(expected) + ", computed " + *digest)
                    .context("hash no coincideix per " + path));
  }
  return CheckedPackage{
      .folder = std::move(*folder), .name = std::move(place.name), .file = std::move(*file)};
}

// A shared lock on the package just checked, on the very file the check
// opened, which an updater's exclusive lock on it waits for: the updater can
// tell that the client has ended, and no other pass replaces the package
// while the lock is held (see publish_unless_held). The name must still lead
// to that file once the lock is held; otherwise another pass has published
// its own file there since the check, and the updater would be handed that.
Status lock_package(const CheckedPackage& package, const std::string& path) {
  const std::string context = "no s'ha pogut bloquejar paquet " + path;
  if (::flock(package.file.get(), LOCK_SH | LOCK_NB) != 0) {
    return fail(ChainedError::last_os_error().context(context));
  }
  struct stat locked;
  struct stat at_name;
  if (::fstat(package.file.get(), &locked) != 0 ||
      ::fstatat(package.folder.get(), package.name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(locked, at_name)) {
    return fail(ChainedError::message("its name no longer leads to the file just checked")
                    .context(context));
  }
  return {};
}

Status verify(const std::string& path, std::string_view expected,
              const DownloadedPackage* downloaded) {
  auto checked = check_digest(path, expected, downloaded);
  if (!checked) return fail(std::move(checked.error()));
  return {};
}

Status check_and_start_updater(const std::string& path, std::string_view expected,
                               const DownloadedPackage* downloaded) {
  auto package = check_digest(path, expected, downloaded);
  if (!package) return fail(std::move(package.error()));
  if (Status locked = lock_package(*package, path); !locked) return locked;
  auto exe = platform::current_exe_path();
  if (!exe) return fail(std::move(exe.error()).context("no s'ha pogut resoldre exe actual"));
  if (Status started = start_updater_beside(*exe, path, expected); !started) return started;
  // Deliberately never closed: the lock must last until the process ends,
  // which the update pass makes happen right after the hand-off. The
  // descriptor is closed on exec, so the updater never holds it.
  (void)package->file.release();
  return {};
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

Result<platform::UniqueFd> open_trusted_folder(std::string_view folder, bool make_missing,
                                               const std::string& context) {
  // A refusal is returned unchanged, since it names what is wrong.
  bool refused = false;
  auto judged = [&refused](auto check) {
    return [&refused, check](std::string_view shown, const struct stat& entry) {
      Status trusted = check(shown, entry);
      refused = !trusted;
      return trusted;
    };
  };
  auto opened = platform::open_folder(
      folder, {.create_mode = make_missing ? std::optional<mode_t>(0700) : std::nullopt,
               .check = judged(check_trusted_folder),
               .check_start = judged(check_working_folder)});
  if (!opened && !refused && !context.empty()) {
    return fail(std::move(opened.error()).context(context));
  }
  return opened;
}

Result<DownloadedPackage> download_update_package(std::string_view url, const std::string& path) {
  PackagePlace place = place_of(path);
  auto folder = open_trusted_folder(place.folder, /*make_missing=*/true);
  if (!folder) return fail(std::move(folder.error()));
  PackageFileSink sink(path, std::make_shared<const platform::UniqueFd>(std::move(*folder)),
                       std::move(place.name));
  if (auto got = platform::https_get(url, sink); !got) {
    sink.publish_partial();
    platform::HttpError& error = got.error();
    if (error.stage == platform::HttpError::Stage::kRequest) {
      return fail(
          std::move(error.error).context("no s'ha pogut descarregar update " + std::string(url)));
    }
    return fail(std::move(error.error));
  }
  return sink.finish();
}

bool digest_texts_match(std::string_view computed, std::string_view expected) {
  return platform::equal_ignoring_ascii_case(computed, expected);
}

Status verify_package_sha256(const std::string& path, std::string_view expected) {
  return verify(path, expected, nullptr);
}

Status verify_package_sha256(const std::string& path, std::string_view expected,
                             const DownloadedPackage& downloaded) {
  return verify(path, expected, &downloaded);
}

std::string backup_path_for(std::string_view exe_path) {
  const std::size_t name_start = exe_path.rfind('/') + 1;  // 0 when there is no "/".
  const std::size_t dot = exe_path.rfind('.');
  std::string backup(exe_path);
  if (dot != std::string_view::npos && dot > name_start) {
    backup.resize(dot + 1);
  } else {
    backup += '.';
  }
  backup += BACKUP_EXTENSION;
  return backup;
}

Status launch_updater(const std::string& path, std::string_view expected) {
  return check_and_start_updater(path, expected, nullptr);
}

Status launch_updater(const std::string& path, std::string_view expected,
                      const DownloadedPackage& downloaded) {
  return check_and_start_updater(path, expected, &downloaded);
}

Status start_updater_beside(const std::string& exe_path, const std::string& path,
                            std::string_view expected) {
  const std::size_t slash = exe_path.rfind('/');
  if (slash == std::string::npos || exe_path == "/") {
    return fail(ChainedError::message("exe actual sense directori pare"));
  }
  // The folder of "/client" is "/" itself.
  std::string updater = exe_path.substr(0, slash == 0 ? 1 : slash);
  if (updater.back() != '/') updater += '/';
  updater += UPDATER_FILE_NAME;
  // A folder of that name passes here; starting it then fails below.
  if (!platform::path_exists(updater)) {
    return fail(ChainedError::message("zelvorin-updater no trobat a " + updater));
  }
  const std::vector<std::string> args = {"--source",          path,
                                         "--target",          exe_path,
                                         "--backup",          backup_path_for(exe_path),
                                         "--expected-sha256", std::string(expected)};
  if (auto started = platform::spawn_detached(updater, args); !started) {
    return fail(std::move(started.error()).context("no s'ha pogut llançar procés updater"));
  }
  return {};
}

}  // namespace zelvorin::update_client
