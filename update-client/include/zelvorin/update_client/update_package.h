// Carrying an update package from the network to the updater: the download
// into runtime/updates/, the digest check and the start of the updater
// program beside the running executable.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::update_client {

// The updater program, looked up in the folder of the running executable.
inline constexpr std::string_view UPDATER_FILE_NAME = "zelvorin-updater.exe";
// What replaces the executable's extension in the backup path.
inline constexpr std::string_view BACKUP_EXTENSION = "bak.exe";

// One state of a file: the file itself (device and inode), its size, and
// its modification and change times. Any write, truncation or change of
// metadata sets the change time (to the kernel's clock, which may be coarse),
// and a rename over the path brings another inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const;
};

// What a download leaves: the package path as given, the SHA-256 of the bytes
// written, computed while they arrived, and the identity of the file that
// the download published at the path, as it was right after.
struct DownloadedPackage {
  std::string path;
  std::string sha256_hex;
  FileIdentity identity;
};

// Creates the folder part of `path` with its parents (the ones it makes are
// private to the account, mode 0700), sends one GET for `url` and, only once
// the answer is accepted, copies the decoded body as it arrives, in pieces of
// at most 8192 bytes, into a file that nobody else can reach
// (platform::UnpublishedFile). Once the body has ended, or the copy has failed
// part-way, that file replaces whatever stood at `path` in one rename, so an
// earlier file stays whole while the download runs and when the request fails,
// and what another process writes meanwhile cannot mix with these bytes. A
// symbolic link, FIFO, socket or device at `path` is replaced, never opened.
// A process that dies during the copy leaves no file of its own.
// Errors: the operating-system error of the folder or the file, unchanged,
// among them those of a name that the file system refuses and EISDIR for a
// folder at `path`, before any byte of the body is read; "no s'ha pogut
// descarregar update {url}" over the client's error when the request fails
// (nothing is created or replaced then); the client's read error, unchanged,
// when the body breaks off (the bytes so far are at `path`).
[[nodiscard]] Result<DownloadedPackage> download_update_package(std::string_view url,
                                                                const std::string& path);

// True when the two digest texts have the same length and are equal once the
// ASCII letters A-Z are folded to a-z on both sides; nothing is trimmed.
bool digest_texts_match(std::string_view computed, std::string_view expected);

// Compares the SHA-256 of the whole file at `path` with `expected`. The file
// is read as a stream, so memory stays flat whatever its size; it is never
// changed or removed. What stands at `path` must be a regular file: a symbolic
// link is not followed, and a FIFO, socket or device is not read.
// Errors: "no s'ha pogut llegir {path}" over the operating-system error;
// "hash no coincideix per {path}".
[[nodiscard]] Status verify_package_sha256(const std::string& path, std::string_view expected);

// The same for the package that `downloaded` describes: its digest is taken
// instead of reading the file again, as long as `path` still names, without
// following a symbolic link, the very file the download published, unchanged
// (same identity); otherwise the file is read as above. Reading it back would
// double the time of a large update. Only the account's own processes can
// write the file (mode 0600); where the kernel keeps change times coarse, one
// of them that rewrote it in place with the same size within one clock tick
// would go unseen, which is why the updater is handed the expected digest too.
[[nodiscard]] Status verify_package_sha256(const std::string& path, std::string_view expected,
                                           const DownloadedPackage& downloaded);

// The executable path with its extension replaced by BACKUP_EXTENSION: the
// text after the last "." of the last component, unless that "." is the
// component's first character; without an extension "." and BACKUP_EXTENSION
// are appended.
std::string backup_path_for(std::string_view exe_path);

// verify_package_sha256, then starts UPDATER_FILE_NAME from the running
// executable's folder with "--source" `path` "--target" <exe> "--backup"
// <backup> "--expected-sha256" `expected`, directly (no shell), inheriting the
// working folder, the environment and the standard descriptors, and returns
// without waiting for it.
// Errors: verify's errors unchanged; "no s'ha pogut resoldre exe actual" over
// the operating-system error; "exe actual sense directori pare";
// "zelvorin-updater no trobat a {updater path}"; "no s'ha pogut llançar
// procés updater" over the operating-system error.
[[nodiscard]] Status launch_updater(const std::string& path, std::string_view expected);
// The same with the digest check for a package just downloaded, as the
// update pass does it.
[[nodiscard]] Status launch_updater(const std::string& path, std::string_view expected,
                                    const DownloadedPackage& downloaded);

// The part of launch_updater after the digest check and the executable's
// path, for an executable at `exe_path`; tests place the updater with it.
[[nodiscard]] Status start_updater_beside(const std::string& exe_path, const std::string& path,
                                          std::string_view expected);

}  // namespace zelvorin::update_client
