#include "zelvorin/update_client/update_package.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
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

// Opens the package's folder for the download, making what is missing.
Result<platform::UniqueFd> open_folder_for_download(std::string_view folder) {
  return platform::open_folder(folder, {.create_mode = 0700, .check = check_trusted_folder});
}

// Opens the package's folder for the check, making nothing. A refusal is
// returned unchanged, since it names what is wrong; any other failure gets
// the check's context.
Result<platform::UniqueFd> open_folder_for_check(const std::string& path, std::string_view folder) {
  bool refused = false;
  auto opened = platform::open_folder(
      folder,
      {.create_mode = std::nullopt, .check = [&](std::string_view shown, const struct stat& entry) {
         Status trusted = check_trusted_folder(shown, entry);
         refused = !trusted;
         return trusted;
       }});
  if (!opened && !refused) {
    return fail(std::move(opened.error()).context("no s'ha pogut llegir " + path));
  }
  return opened;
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

// Streams an accepted answer's body into a private file in the package's
// folder, made only once the answer is accepted, so that a refused request
// leaves an earlier file of the same name untouched; it is published under
// its name when the copy ends, whole or not.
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
    if (Status published = file_->publish(); !published) return fail(std::move(published.error()));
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
  // the name. The copy's own error is the one reported, so a failure to publish
  // them is dropped.
  void publish_partial() {
    if (file_) (void)file_->publish();
  }

 private:
  const std::string& path_;
  const platform::SharedFd folder_;
  const std::string name_;
  std::optional<platform::UnpublishedFile> file_;
  std::optional<BackgroundDigest> digest_;
};

bool same_folder(int a, int b) {
  struct stat first;
  struct stat second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// sha256_hex of the file `name` in `folder`: the download's digest while the
// folder is the one the download published in and the name there still
// names the file it published, unchanged; else read from the file.
Result<std::string> package_digest(int folder, const std::string& name,
                                   const DownloadedPackage* downloaded) {
  if (downloaded != nullptr && downloaded->folder &&
      same_folder(folder, downloaded->folder->get())) {
    struct stat now;
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        identity_of(now) == downloaded->identity) {
      return downloaded->sha256_hex;
    }
  }
  return platform::sha256_hex_of_file_at(folder, name);
}

// Checks the digest of the package at `path` in its folder, opened anew from
// the path text, since that text is what the updater will be handed; gives
// that folder for what follows the check.
Result<platform::UniqueFd> check_digest(const std::string& path, const PackagePlace& place,
                                        std::string_view expected,
                                        const DownloadedPackage* downloaded) {
  auto folder = open_folder_for_check(path, place.folder);
  if (!folder) return fail(std::move(folder.error()));
  auto digest = package_digest(folder->get(), place.name, downloaded);
  if (!digest) return fail(std::move(digest.error()).context("no s'ha pogut llegir " + path));
  if (!digest_texts_match(*digest, expected)) {
    return fail(ChainedError::message("hash no coincideix per " + path));
  }
  return folder;
}

Status verify(const std::string& path, std::string_view expected,
              const DownloadedPackage* downloaded) {
  auto checked = check_digest(path, place_of(path), expected, downloaded);
  if (!checked) return fail(std::move(checked.error()));
  return {};
}

// A shared lock on the package, which an updater's exclusive lock on the same
// file waits for: the updater can tell that the client has ended.
Result<platform::UniqueFd> lock_package(int folder, const std::string& name) {
  // O_NONBLOCK: a FIFO put at the name since the check must not hold the
  // hand-off up.
  platform::UniqueFd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(ChainedError::last_os_error());
  if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) return fail(ChainedError::last_os_error());
  return file;
}

Status check_and_start_updater(const std::string& path, std::string_view expected,
                               const DownloadedPackage* downloaded) {
  const PackagePlace place = place_of(path);
  auto folder = check_digest(path, place, expected, downloaded);
  if (!folder) return fail(std::move(folder.error()));
  auto lock = lock_package(folder->get(), place.name);
  if (!lock) return fail(std::move(lock.error()).context("no s'ha pogut llançar procés updater"));
  auto exe = platform::current_exe_path();
  if (!exe) return fail(std::move(exe.error()).context("no s'ha pogut resoldre exe actual"));
  if (Status started = start_updater_beside(*exe, path, expected); !started) return started;
  // Deliberately never closed: the lock must last until the process ends,
  // which the update pass makes happen right after the hand-off. The
  // descriptor is closed on exec, so the updater never holds it.
  (void)lock->release();
  return {};
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

Result<DownloadedPackage> download_update_package(std::string_view url, const std::string& path) {
  PackagePlace place = place_of(path);
  auto folder = open_folder_for_download(place.folder);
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
