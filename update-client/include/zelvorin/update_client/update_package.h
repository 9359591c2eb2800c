// Carrying an update package from the network to the updater: the download
// into runtime/updates/, the digest check and the start of the updater
// program beside the running executable.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"
#include "zelvorin/platform/file_system.h"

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
// written, computed while they arrived, the identity of the file that the
// download published, as it was right after, and the folder it was published
// in, held open so that while the record lives no other folder can come to
// have the same device and inode.
struct DownloadedPackage {
  std::string path;
  std::string sha256_hex;
  FileIdentity identity;
  platform::SharedFd folder;
};

// Where the trust boundary lies. A package is kept only in folders that are
// the account's own and that no other account can write, reached without
// following a symbolic link from a working folder in which no other account
// can rename or remove what is ours; the folders made for it have mode 0700
// and the file mode 0600. So other accounts cannot reach the package or swap
// a folder on its way, and the updater, which inherits the working folder and
// is handed the relative path, reaches the same file. Processes of the same
// account can: they may write the unnamed file during the download through
// /proc/<pid>/fd/<n>, which the digest taken from the stream does not see, or
// change the file after the check. That is why the updater is handed the
// expected digest, to check the bytes again itself.
//
// Passes of several clients of one installation share the folder. A package
// handed off is held with a shared lock (flock) by its client until it ends,
// and an updater locks it while it works; no pass replaces a package that is
// held.

// Opens the folder `folder`, relative to the working folder, without following
// a symbolic link and, with `make_missing`, making missing folders with mode
// 0700 whatever the umask. It refuses, before anything is made below it, a
// working folder that belongs to another account than this one or root, or
// that its group or others can write without the sticky bit, and a folder on
// the way that is a symbolic link, belongs to another account or can be
// written by its group or by others.
// Errors: "carpeta d'un altre compte {folder}" or "carpeta escrivible per
// altres comptes {folder}" for the working folder, named by its absolute
// path; "enllac simbolic en lloc de carpeta {folder}", "carpeta d'un altre
// compte {folder}" or "carpeta escrivible per altres comptes {folder}" for a
// folder on the way, named by the path text up to and including it; these
// unchanged. Otherwise the operating-system error (ENOTDIR for a file in a
// folder's place), under `context` when it is not empty.
[[nodiscard]] Result<platform::UniqueFd> open_trusted_folder(std::string_view folder,
                                                             bool make_missing,
                                                             const std::string& context = {});

// Opens the folder part of `path` with open_trusted_folder, making what is
// missing, so its refusals come before any request is sent and before
// anything is made below a refused folder. Then sends one GET for `url` and,
// only once the answer is accepted, copies the decoded body as it arrives, in
// pieces of at most 8192 bytes, into an unnamed private file in that folder
// (platform::UnpublishedFile). Once the body has ended, or the copy has failed
// part-way, that file replaces whatever stood at its name in that same
// folder in one rename, so an earlier file stays whole while the download
// runs and when the request fails, and a folder renamed or replaced at the
// path meanwhile does not move the package elsewhere. A symbolic link, FIFO,
// socket or device at the name is replaced, never opened. A regular file
// there that a hand-off holds (see above) is not replaced: the download then
// fails and its own file goes. A process that dies during the copy leaves no
// file of its own.
// Errors: open_trusted_folder's, unchanged; the operating-system error of the
// file, unchanged, among them those of a name that the file system refuses
// and EISDIR for a folder at `path`, before any byte of the body is read; "no
// s'ha pogut descarregar update {url}" over the client's error when the
// request fails (nothing is created or replaced then); "paquet en us per una
// altra actualitzacio {path}" when a hand-off holds the file at `path` once
// the body has ended; the client's read error, unchanged, when the body
// breaks off (the bytes so far are at `path`, unless it is held).
[[nodiscard]] Result<DownloadedPackage> download_update_package(std::string_view url,
                                                                const std::string& path);

// True when the two digest texts have the same length and are equal once the
// ASCII letters A-Z are folded to a-z on both sides; nothing is trimmed.
bool digest_texts_match(std::string_view computed, std::string_view expected);

// Compares the SHA-256 of the whole file at `path` with `expected`. The folder
// part of `path` is opened anew with open_trusted_folder, making nothing, and
// the file is read in that folder as a stream, so memory stays flat whatever
// its size; it is never changed or removed. What stands at the name must be a
// regular file: a symbolic link is not followed, and a FIFO, socket or device
// is not opened.
// Errors: open_trusted_folder's refusals, unchanged; "no s'ha pogut llegir
// {path}" over the operating-system error; "hash no coincideix per {path}"
// over "expected {expected}, computed {digest}".
[[nodiscard]] Status verify_package_sha256(const std::string& path, std::string_view expected);

// The same for the package that `downloaded` describes: its digest is taken
// instead of reading the file again, as long as the folder opened now is the
// very folder the download published in and the file at the name there is,
// without following a symbolic link, the very file the download published,
// unchanged (same identity); otherwise the file is read as above. Reading it
// back would double the time of a large update. Where the kernel keeps change
// times coarse, a process of the same account that rewrote the file in place
// with the same size within one clock tick would go unseen, as would one that
// wrote the unnamed file during the download; the updater checks the digest
// again itself.
[[nodiscard]] Status verify_package_sha256(const std::string& path, std::string_view expected,
                                           const DownloadedPackage& downloaded);

// The executable path with its extension replaced by BACKUP_EXTENSION: the
// text after the last "." of the last component, unless that "." is the
// component's first character; without an extension "." and BACKUP_EXTENSION
// are appended.
std::string backup_path_for(std::string_view exe_path);

// verify_package_sha256, then takes a shared lock (flock) on the very file
// it checked, without waiting, and starts UPDATER_FILE_NAME from the
// running executable's folder with "--source" `path` "--target" <exe>
// "--backup" <backup> "--expected-sha256" `expected`, directly (no shell),
// inheriting the working folder, the environment and the standard
// descriptors, and returns without waiting for it. The lock's descriptor is
// kept open, and not inherited, for the rest of the process's life: an
// updater that asks for an exclusive lock on its source is granted it once
// the client has ended.
// Errors: verify's errors unchanged; "no s'ha pogut bloquejar paquet {path}"
// over the operating-system error of the lock (EWOULDBLOCK while another
// pass publishes over it) or over "its name no longer leads to the file just
// checked"; "no s'ha pogut resoldre exe actual" over the operating-system
// error, or over "the running program's file was removed or replaced:
// {path}" once the executable's path no longer names the program that runs;
// "exe actual sense directori pare";
// "zelvorin-updater no trobat a {updater path}"; "no s'ha pogut llançar
// procés updater" over the operating-system error of the start.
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
