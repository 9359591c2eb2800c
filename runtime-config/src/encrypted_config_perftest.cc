// Benchmarks of the configuration file: every action that needs the settings
// pays for one load, and init-config for one write.
//
// The load is measured two ways: read_encrypted_config of a written file,
// and load_runtime_config (passphrase file, then the configuration file) from
// a working folder that holds both. The write is measured in a folder on the
// disk and, where the machine has one, in a folder on tmpfs, because the
// writer flushes the file and its folder to disk and that flush dominates.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "zelvorin/runtime_config/client_runtime_config.h"
#include "zelvorin/runtime_config/encrypted_config.h"

namespace zelvorin::runtime_config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassphrase = "benchmark passphrase";

ClientRuntimeConfig sample_config() {
  return ClientRuntimeConfig{
      .version = "0.1.5",
      .local_service_port = DEFAULT_LOCAL_SERVICE_PORT,
      .pull_interval_minutes = 5,
      .update_manifest = "https://updates.zelvorin.example/update/update.json",
  };
}

// A fresh folder under `parent`, removed with everything in it at the end.
class ScratchFolder {
 public:
  explicit ScratchFolder(const fs::path& parent) {
    std::string pattern = (parent / "zelvorin-perftest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path disk_parent() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

void BM_ReadEncryptedConfig(benchmark::State& state) {
  ScratchFolder folder(disk_parent());
  const std::string path = (folder.path() / "client-config.enc.json").string();
  if (!folder.ok() || !write_encrypted_config(path, sample_config(), kPassphrase)) {
    state.SkipWithError("could not write the configuration file");
    return;
  }
  for (auto _ : state) {
    auto config = read_encrypted_config(path, kPassphrase);
    if (!config || *config != sample_config()) {
      state.SkipWithError("the configuration did not read back");
      return;
    }
    benchmark::DoNotOptimize(config->pull_interval_minutes);
  }
}
BENCHMARK(BM_ReadEncryptedConfig)->Unit(benchmark::kMicrosecond);

// The whole load of an action: the passphrase file, trimmed, then the
// configuration file, both at their fixed paths under the working folder.
void BM_LoadRuntimeConfig(benchmark::State& state) {
  ScratchFolder folder(disk_parent());
  const fs::path passphrase_file = folder.path() / PASSPHRASE_FILE;
  const fs::path config_file = folder.path() / RUNTIME_CONFIG_FILE;
  std::error_code error;
  fs::create_directories(passphrase_file.parent_path(), error);
  fs::create_directories(config_file.parent_path(), error);
  std::ofstream(passphrase_file) << kPassphrase << "\r\n";
  if (!folder.ok() || error ||
      !write_encrypted_config(config_file.string(), sample_config(), kPassphrase)) {
    state.SkipWithError("could not set up the working folder");
    return;
  }
  const fs::path previous = fs::current_path();
  fs::current_path(folder.path());
  for (auto _ : state) {
    auto config = load_runtime_config();
    if (!config || *config != sample_config()) {
      state.SkipWithError("the configuration did not load");
      break;
    }
    benchmark::DoNotOptimize(config->pull_interval_minutes);
  }
  fs::current_path(previous);
}
BENCHMARK(BM_LoadRuntimeConfig)->Unit(benchmark::kMicrosecond);

void write_in(benchmark::State& state, const fs::path& parent) {
  ScratchFolder folder(parent);
  if (!folder.ok()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string path = (folder.path() / "client-config.enc.json").string();
  const ClientRuntimeConfig config = sample_config();
  for (auto _ : state) {
    if (!write_encrypted_config(path, config, kPassphrase)) {
      state.SkipWithError("the write failed");
      return;
    }
  }
}

void BM_WriteEncryptedConfigDisk(benchmark::State& state) { write_in(state, disk_parent()); }
BENCHMARK(BM_WriteEncryptedConfigDisk)->Unit(benchmark::kMicrosecond);

void BM_WriteEncryptedConfigTmpfs(benchmark::State& state) {
  if (!fs::is_directory("/dev/shm")) {
    state.SkipWithError("no /dev/shm on this machine");
    return;
  }
  write_in(state, "/dev/shm");
}
BENCHMARK(BM_WriteEncryptedConfigTmpfs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvorin::runtime_config
