/*
 * Runs one update pass and the endless loop around it: fetch the manifest, find this component,
 * compare versions, download the package into the updates folder and hand it to the updater, after
 * which the process logs and exits. Outcomes that leave nothing to update come back as a QuietEnd
 * value that check_and_apply_update drops, while download and launch failures come back as errors;
 * update_loop ignores both and sleeps a clamped pause between passes.
 */
#include "zelvorin/update_client/update_loop.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "zelvorin/platform/log.h"
#include "zelvorin/update_client/manifest_fetch.h"
#include "zelvorin/update_client/update_package.h"
#include "zelvorin/update_client/version.h"

namespace zelvorin::update_client {
namespace {

// Sleeps whole seconds, however many: std::chrono::seconds cannot hold the
// largest pause, so it goes in steps.
void sleep_seconds(std::uint64_t seconds) {
  // One day per step: 90000 seconds sleeps 86400, then 3600.
  constexpr std::uint64_t kStep = 24 * 60 * 60;
  while (seconds > 0) {
    const std::uint64_t step = std::min(seconds, kStep);
    std::this_thread::sleep_for(std::chrono::seconds(step));
    seconds -= step;
  }
}

}  // namespace

std::uint64_t update_pause_seconds(std::uint64_t interval_minutes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Minutes above kMax / 60 would wrap when multiplied, so the pause becomes kMax seconds instead.
  if (interval_minutes > kMax / 60) return kMax;
  // Raises short intervals to MIN_UPDATE_INTERVAL_SECS; the tests show 0 or 1 minute giving 60
  // seconds, and 2 minutes giving 120.
  return std::max(interval_minutes * 60, MIN_UPDATE_INTERVAL_SECS);
}

std::string package_file_name(std::string_view installer_url) {
  const std::size_t slash = installer_url.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? installer_url : installer_url.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\:") != std::string_view::npos) {
    return std::string(DEFAULT_PACKAGE_FILE_NAME);
  }
  return std::string(name);
}

Result<QuietEnd> run_update_pass(std::string_view component_name, std::string_view current_version,
                                 std::string_view manifest_url) {
  auto manifest = fetch_update_manifest(manifest_url);
  // A failed manifest fetch ends the pass quietly as kFailed, not as an error.
  if (!manifest) return QuietEnd{QuietEnd::Kind::kFailed, std::move(manifest.error())};
  const auto entry =
      std::ranges::find(manifest->components, component_name, &UpdateComponent::name);
  if (entry == manifest->components.end()) {
    return QuietEnd{QuietEnd::Kind::kNothingToDo,
                    ChainedError::message("the manifest offers no component named " +
                                          std::string(component_name))};
  }
  auto newer = is_newer_version(current_version, entry->version);
  if (!newer) return QuietEnd{QuietEnd::Kind::kFailed, std::move(newer.error())};
  if (!*newer) {
    return QuietEnd{
        QuietEnd::Kind::kNothingToDo,
        ChainedError::message("the manifest offers version " + entry->version +
                              ", which is not newer than " + std::string(current_version))};
  }

  const std::string path = std::string(UPDATES_DIR) + package_file_name(entry->installer_url);
  auto downloaded = download_update_package(entry->installer_url, path);
  if (!downloaded) return fail(std::move(downloaded.error()));
  // The check takes the digest computed during the download while the path
  // still names the file the download published, unchanged.
  if (auto launched = launch_updater(path, entry->sha256, *downloaded); !launched) {
    return fail(std::move(launched.error()));
  }

  platform::log_event(platform::LogLevel::kInfo, platform::kProgramLogTarget,
                      "update descarregada i aplicacio automatica iniciada",
                      {{"component", component_name}, {"version", entry->version}});
  // A successful pass ends the process here, after the log is flushed.
  platform::flush_log_and_exit(0);
}

Status check_and_apply_update(std::string_view component_name, std::string_view current_version,
                              std::string_view manifest_url) {
  auto ended = run_update_pass(component_name, current_version, manifest_url);
  if (!ended) return fail(std::move(ended.error()));
  return {};  // A quiet end: its reason is dropped without a word.
}

void update_loop(UpdateLoopParams params) {
  const std::uint64_t pause = update_pause_seconds(params.interval_minutes);
  for (;;) {
    // Every error is dropped: the next pass starts again from the manifest.
    (void)check_and_apply_update(params.component_name, params.current_version,
                                 params.manifest_url);
    sleep_seconds(pause);
  }
}

}  // namespace zelvorin::update_client
