#include "zelvorin/update_client/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "background_digest.h"
#include "zelvorin/platform/file_system.h"
#include "zelvorin/platform/https_client.h"
#include "zelvorin/platform/process.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/platform/unique_fd.h"
#include "zelvorin/platform/sha256.h"

namespace zelvorin::update_client {
namespace {

// What identifies one state of a file: any write, truncation, rename over it
// or change of its metadata gives another inode or another change time.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;

  explicit FileIdentity(const struct stat& s)
      : device(s.st_dev),
        inode(s.st_ino),
        size(s.st_size),
        modified(s.st_mtim),
        changed(s.st_ctim) {}

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// The package that this process downloaded last, with the digest of the
// bytes written to it, computed while they arrived. The digest check takes it
// instead of reading the file again only while the file at that path is still
// in the very state the download left it in; otherwise it reads the file.
struct DownloadedPackage {
  std::string path;
  FileIdentity identity;
  std::string digest;
};

std::mutex g_downloaded_mutex;
std::optional<DownloadedPackage> g_downloaded;

// Streams an accepted answer's body into the package file, which is opened
// only once the answer is accepted, so a refused request leaves an earlier
// file of the same name untouched.
class PackageFileSink : public platform::HttpBodySink {
 public:
  explicit PackageFileSink(const std::string& path) : path_(path) {}

  Status on_answer() override {
    file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file_.get() < 0) return fail(ChainedError::last_os_error());
    digest_.emplace();  // Its thread starts only for a body that will be stored.
    return {};
  }

  Status on_body(std::string_view piece) override {
    digest_->update(piece);
    return platform::write_all_to_fd(file_.get(), piece);
  }

  // Closes the file and records its digest. Some file systems report a failed
  // write-back only when the file closes.
  Status finish() {
    struct stat written;
    const bool identified = ::fstat(file_.get(), &written) == 0;
    if (auto closed = file_.close(); !closed) return closed;
    if (identified && digest_) {
      std::string digest = digest_->finish_hex();
      std::lock_guard lock(g_downloaded_mutex);
      g_downloaded.emplace(path_, FileIdentity(written), std::move(digest));
    }
    return {};
  }

 private:
  const std::string& path_;
  platform::UniqueFd file_;
  std::optional<BackgroundDigest> digest_;
};

// sha256_hex of the file at `path`: the download's record while it still
// holds, else read from the file.
Result<std::string> package_digest(const std::string& path) {
  {
    std::lock_guard lock(g_downloaded_mutex);
    struct stat now;
    if (g_downloaded && g_downloaded->path == path && ::stat(path.c_str(), &now) == 0 &&
        g_downloaded->identity == FileIdentity(now)) {
      return g_downloaded->digest;
    }
  }
  return platform::sha256_hex_of_file(path);
}

}  // namespace

Result<std::string> download_update_package(std::string_view url, const std::string& path) {
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto created = platform::create_dir_all(path.substr(0, slash)); !created) {
      return fail(std::move(created.error()));
    }
  }
  {
    // The record of an earlier download no longer holds once this one starts.
    std::lock_guard lock(g_downloaded_mutex);
    g_downloaded.reset();
  }
  PackageFileSink sink(path);
  if (auto got = platform::https_get(url, sink); !got) {
    platform::HttpError& error = got.error();
    if (error.stage == platform::HttpError::Stage::kRequest) {
      return fail(
          std::move(error.error).context("no s'ha pogut descarregar update " + std::string(url)));
    }
    return fail(std::move(error.error));
  }
  if (auto closed = sink.finish(); !closed) return fail(std::move(closed.error()));
  return path;
}

bool digest_texts_match(std::string_view computed, std::string_view expected) {
  return platform::equal_ignoring_ascii_case(computed, expected);
}

Status verify_package_sha256(const std::string& path, std::string_view expected) {
  auto digest = package_digest(path);
  if (!digest) return fail(std::move(digest.error()).context("no s'ha pogut llegir " + path));
  if (!digest_texts_match(*digest, expected)) {
    return fail(ChainedError::message("hash no coincideix per " + path));
  }
  return {};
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
  if (auto verified = verify_package_sha256(path, expected); !verified) return verified;
  auto exe = platform::current_exe_path();
  if (!exe) return fail(std::move(exe.error()).context("no s'ha pogut resoldre exe actual"));
  return start_updater_beside(*exe, path, expected);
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
