// The driver of the self-update: the background loop and one update pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelvorin/chained_error.h"
#include "zelvorin/update_client/update_loop_params.h"

namespace zelvorin::update_client {

// The shortest pause between two passes, in seconds.
inline constexpr std::uint64_t MIN_UPDATE_INTERVAL_SECS = 60;
// The folder of the downloaded packages, relative to the working folder.
inline constexpr std::string_view UPDATES_DIR = "runtime/updates/";
// The package's file name when its address yields no plain file name.
inline constexpr std::string_view DEFAULT_PACKAGE_FILE_NAME = "update.bin";

// The pause between passes: `interval_minutes` minutes in seconds, the
// largest 64-bit value when that overflows, and never below
// MIN_UPDATE_INTERVAL_SECS.
std::uint64_t update_pause_seconds(std::uint64_t interval_minutes);

// The package's file name: the text after the last "/" of `installer_url`
// (the whole text without one), unchanged, query and fragment included; or
// DEFAULT_PACKAGE_FILE_NAME when that text is empty, "." or "..", or holds a
// backslash or a colon.
std::string package_file_name(std::string_view installer_url);

// Why an update pass ended quietly, before any download: the manifest could
// not be fetched or read, it offers no component of the name, or the offered
// version is invalid or not newer. The client drops it without a word; the
// update-pass tool prints it and tells by its kind whether the host is fine
// or broken. The reason is the error that ended the pass, or a message of its
// own where nothing failed (plain English: no user of the client ever sees
// it).
struct QuietEnd {
  enum class Kind {
    // The pass read the manifest and found nothing to do: no component of
    // the name, or a valid version that is not newer.
    kNothingToDo,
    // The pass could not be carried out: the manifest could not be fetched
    // or read (another apiVersion included), or the offered version is
    // invalid.
    kFailed,
  };
  Kind kind;
  ChainedError reason;
};

// One update pass. Fetches the manifest, takes the first component named
// exactly `component_name` and, when its version is strictly newer than
// `current_version`, downloads the package to UPDATES_DIR, hands it to the
// updater, logs "update descarregada i aplicacio automatica iniciada" and
// ends the process with exit code 0: on that path it does not return.
// Failures up to the version comparison, and a manifest with nothing to do,
// end the pass quietly, with their kind and reason; the download's and the
// hand-off's errors are returned unchanged.
[[nodiscard]] Result<QuietEnd> run_update_pass(std::string_view component_name,
                                               std::string_view current_version,
                                               std::string_view manifest_url);

// The client's update pass: run_update_pass with the kind and reason of a
// quiet end dropped, so that a quiet end of either kind is success.
[[nodiscard]] Status check_and_apply_update(std::string_view component_name,
                                            std::string_view current_version,
                                            std::string_view manifest_url);

// The body of the background update thread: a pass at once, then one after
// every pause, for as long as the process lives. Errors are dropped without a
// word; the self-update shows nothing but the event before a hand-off.
[[noreturn]] void update_loop(UpdateLoopParams params);

}  // namespace zelvorin::update_client
