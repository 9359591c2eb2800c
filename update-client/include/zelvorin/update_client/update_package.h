// Carrying an update package from the network to the updater: the download
// into runtime/updates/, the digest check and the start of the updater
// program beside the running executable.
#pragma once

#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::update_client {

// The updater program, looked up in the folder of the running executable.
inline constexpr std::string_view UPDATER_FILE_NAME = "zelvorin-updater.exe";
// What replaces the executable's extension in the backup path.
inline constexpr std::string_view BACKUP_EXTENSION = "bak.exe";

// Creates the folder part of `path` with its parents, sends one GET for `url`
// and, only once the answer is accepted, creates or truncates the file at
// `path` and copies the decoded body into it as it arrives, in pieces of at
// most 8192 bytes. Returns `path`.
// Errors: the operating-system error of the folder or the file, unchanged;
// "no s'ha pogut descarregar update {url}" over the client's error when the
// request fails (nothing is created or truncated then); the client's read
// error, unchanged, when the body breaks off (the bytes so far stay).
[[nodiscard]] Result<std::string> download_update_package(std::string_view url,
                                                          const std::string& path);

// True when the two digest texts have the same length and are equal once the
// ASCII letters A-Z are folded to a-z on both sides; nothing is trimmed.
bool digest_texts_match(std::string_view computed, std::string_view expected);

// Compares the SHA-256 of the whole file at `path` with `expected`. The file
// is read as a stream, so memory stays flat whatever its size; it is never
// changed or removed. For the package that download_update_package has just
// written, the digest computed while its bytes arrived is taken instead, as
// long as the file is still in the state the download left it in (same inode,
// size, modification and change times): reading it back would double the
// time of a large update. A same-size rewrite within the file system's
// timestamp granularity would go unseen; a writer who can do that can as well
// change the file after this check, which is why the updater is handed the
// expected digest too.
// Errors: "no s'ha pogut llegir {path}" over the operating-system error;
// "hash no coincideix per {path}".
[[nodiscard]] Status verify_package_sha256(const std::string& path, std::string_view expected);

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

// The part of launch_updater after the digest check and the executable's
// path, for an executable at `exe_path`; tests place the updater with it.
[[nodiscard]] Status start_updater_beside(const std::string& exe_path, const std::string& path,
                                          std::string_view expected);

}  // namespace zelvorin::update_client
