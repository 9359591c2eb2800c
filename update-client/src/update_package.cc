#include "zelvorin/update_client/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Refuses, before any byte of the body is read, a package path that the file
// would not reach: a name the file system refuses (ENAMETOOLONG, EACCES, ...),
// and a folder, which the publishing rename cannot replace. Anything else at
// the path is replaced without being opened.
Status check_package_path(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail(ChainedError::last_os_error());
  }
  if (S_ISDIR(info.st_mode)) return fail(ChainedError::os(EISDIR));
  return {};
}

// Streams an accepted answer's body into a file that nobody else can reach,
// made only once the answer is accepted, so that a refused request leaves an
// earlier file of the same name untouched; it is published at the path when
// the copy ends, whole or not.
class PackageFileSink : public platform::HttpBodySink {
 public:
  explicit PackageFileSink(const std::string& path) : path_(path) {}

  Status on_answer() override {
    if (Status usable = check_package_path(path_); !usable) return usable;
    Result<platform::UnpublishedFile> file = platform::UnpublishedFile::create(path_);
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
    return DownloadedPackage{
        .path = path_, .sha256_hex = digest_->finish_hex(), .identity = identity_of(written)};
  }

  // A copy that failed part-way still leaves the bytes written so far at the
  // path. The copy's own error is the one reported, so a failure to publish
  // them is dropped.
  void publish_partial() {
    if (file_) (void)file_->publish();
  }

 private:
  const std::string& path_;
  std::optional<platform::UnpublishedFile> file_;
  std::optional<BackgroundDigest> digest_;
};

// sha256_hex of the file at `path`: the download's digest while `path` still
// names the file the download published, unchanged; else read from the file.
Result<std::string> package_digest(const std::string& path, const DownloadedPackage* downloaded) {
  struct stat now;
  if (downloaded != nullptr && ::lstat(path.c_str(), &now) == 0 &&
      identity_of(now) == downloaded->identity) {
    return downloaded->sha256_hex;
  }
  return platform::sha256_hex_of_file(path);
}

Status check_digest(const std::string& path, std::string_view expected,
                    const DownloadedPackage* downloaded) {
  auto digest = package_digest(path, downloaded);
  if (!digest) return fail(std::move(digest.error()).context("no s'ha pogut llegir " + path));
  if (!digest_texts_match(*digest, expected)) {
    return fail(ChainedError::message("hash no coincideix per " + path));
  }
  return {};
}

Status check_and_start_updater(const std::string& path, std::string_view expected,
                               const DownloadedPackage* downloaded) {
  if (auto verified = check_digest(path, expected, downloaded); !verified) return verified;
  auto exe = platform::current_exe_path();
  if (!exe) return fail(std::move(exe.error()).context("no s'ha pogut resoldre exe actual"));
  return start_updater_beside(*exe, path, expected);
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

Result<DownloadedPackage> download_update_package(std::string_view url, const std::string& path) {
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    // The folders made here are the account's alone, so that nobody else can
    // put anything at the package path; folders that exist keep their mode.
    if (auto created = platform::create_dir_all(path.substr(0, slash), 0700); !created) {
      return fail(std::move(created.error()));
    }
  }
  PackageFileSink sink(path);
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
  return check_digest(path, expected, nullptr);
}

Status verify_package_sha256(const std::string& path, std::string_view expected,
                             const DownloadedPackage& downloaded) {
  return check_digest(path, expected, &downloaded);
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
