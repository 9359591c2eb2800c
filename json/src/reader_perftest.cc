// Benchmarks of the typed JSON reader on the largest document it meets: an
// update manifest. The document is generated here, about 10 MiB of pretty
// JSON with thousands of component entries, each carrying keys the records do
// not know, so skipping is measured together with decoding.
//
// Besides speed, the reader promises that memory follows the decoded record,
// not the input: it builds no tree, and a skipped value costs one byte of
// scratch per open bracket. BM_ManifestReadMemory shows this with a counting
// allocator (peak heap during a read, against the heap the finished record
// holds) and with the process's peak resident size before and after.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelvorin/json/document.h"
#include "zelvorin/platform/text.h"

// ---- Heap accounting ---------------------------------------------------------
//
// Every allocation of the program goes through these replacements, which keep
// the bytes in use and their high-water mark. The size is taken from the
// allocator itself so that the sized and unsized deletes agree.

namespace {

std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void* counted_allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t usable = malloc_usable_size(p);
  const std::size_t now = heap_in_use.fetch_add(usable, std::memory_order_relaxed) + usable;
  std::size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  heap_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

// ---- Records shaped like the update manifest ---------------------------------

namespace zelvorin::json {
namespace {

struct Signature {
  std::string algorithm;
  std::optional<std::string> key_id;
  std::string value_base64;
};

struct Component {
  std::string name;
  std::string version;
  std::string installer_url;
  std::optional<std::string> update_url;
  std::string sha256;
  bool code_sign_required = false;
  std::optional<Signature> signature;
};

struct Manifest {
  std::string api_version;
  std::string manifest_version;
  std::string channel;
  std::string published_at_utc;
  std::vector<Component> components;
  std::optional<std::string> release_metadata_url;
  std::optional<Signature> signature;
};

}  // namespace

template <>
struct Schema<Signature> {
  static constexpr std::string_view kName = "Signature";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields =
      std::tuple(field("algorithm", &Signature::algorithm), field("key_id", &Signature::key_id),
                 field("valueBase64", &Signature::value_base64));
};

template <>
struct Schema<Component> {
  static constexpr std::string_view kName = "Component";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields =
      std::tuple(field("name", &Component::name), field("version", &Component::version),
                 field("installerUrl", &Component::installer_url),
                 field("updateUrl", &Component::update_url), field("sha256", &Component::sha256),
                 field("codeSignRequired", &Component::code_sign_required),
                 field("signature", &Component::signature));
};

template <>
struct Schema<Manifest> {
  static constexpr std::string_view kName = "Manifest";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields = std::tuple(
      field("apiVersion", &Manifest::api_version),
      field("manifestVersion", &Manifest::manifest_version), field("channel", &Manifest::channel),
      field("publishedAtUtc", &Manifest::published_at_utc),
      field("components", &Manifest::components),
      field("releaseMetadataUrl", &Manifest::release_metadata_url),
      field("signature", &Manifest::signature));
};

namespace {

constexpr std::size_t kManifestTarget = 10 * 1024 * 1024;
constexpr int kDeepLevels = 100'000;

// A hexadecimal digest that differs from entry to entry.
std::string fake_digest(std::uint64_t seed) {
  std::string out;
  for (int i = 0; i < 64; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += platform::kHexDigits[(seed >> 60) & 0xF];
  }
  return out;
}

// One component entry as the update host would publish it, pretty-printed,
// with the keys the client knows and a few it does not.
void append_component(std::string& out, int i) {
  const std::string n = std::to_string(i);
  out += "    {\n";
  out += "      \"name\": \"zelvorin-component-" + n + "\",\n";
  out += "      \"version\": \"" + std::to_string(i % 7) + "." + std::to_string(i % 31) + "." +
         std::to_string(i % 101) + "\",\n";
  out += "      \"installerUrl\": \"https://updates.zelvorin.example/packages/component-" + n +
         "/installer-x64.msi\",\n";
  out += i % 3 == 0
             ? "      \"updateUrl\": null,\n"
             : "      \"updateUrl\": \"https://updates.zelvorin.example/delta/" + n + ".patch\",\n";
  out += "      \"sha256\": \"" + fake_digest(static_cast<std::uint64_t>(i)) + "\",\n";
  out += "      \"codeSignRequired\": " + std::string(i % 2 == 0 ? "true" : "false") + ",\n";
  out += "      \"releaseNotes\": \"Correccions d'errors i millores de rendiment.\\nVersi\\u00f3 " +
         n + " \\\"estable\\\" per a tots els equips; caf\xc3\xa9 \xe2\x82\xac\",\n";
  out += "      \"platforms\": [\"windows-x64\", \"windows-arm64\"],\n";
  out += "      \"metadata\": {\"size\": " + std::to_string(1'000'000 + i * 17) +
         ", \"ratio\": 0.73e-2, \"build\": {\"id\": " + n +
         ", \"flags\": [true, false, null], \"tags\": {}}},\n";
  out += "      \"signature\": {\n";
  out += "        \"algorithm\": \"ed25519\",\n";
  out += "        \"key_id\": \"release-2026\",\n";
  out += "        \"valueBase64\": \"" + fake_digest(static_cast<std::uint64_t>(i) + 7) +
         "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\"\n";
  out += "      }\n";
  out += "    }";
}

const std::string& manifest_document() {
  static const std::string document = [] {
    std::string out;
    out.reserve(kManifestTarget + 4096);
    out += "{\n  \"apiVersion\": \"1.0\",\n  \"manifestVersion\": \"12\",\n";
    out += "  \"channel\": \"stable\",\n  \"publishedAtUtc\": \"2026-06-01T09:30:00Z\",\n";
    out += "  \"components\": [\n";
    for (int i = 0; out.size() < kManifestTarget; ++i) {
      if (i > 0) out += ",\n";
      append_component(out, i);
    }
    out += "\n  ],\n  \"releaseMetadataUrl\": null,\n  \"signature\": null\n}\n";
    return out;
  }();
  return document;
}

// The smallest manifest with an unknown key whose value is `levels` nested
// arrays (or objects, each under the key "k").
std::string deep_document(bool objects) {
  std::string out = "{\"apiVersion\":\"1.0\",\"manifestVersion\":\"1\",\"channel\":\"c\",";
  out += "\"publishedAtUtc\":\"t\",\"deep\":";
  for (int i = 0; i < kDeepLevels; ++i) out += objects ? "{\"k\":" : "[";
  out += "0";
  for (int i = 0; i < kDeepLevels; ++i) out += objects ? '}' : ']';
  out += ",\"components\":[]}";
  return out;
}

template <class ReadFn>
void run_read(benchmark::State& state, const std::string& document, ReadFn read,
              std::size_t expected_components) {
  for (auto _ : state) {
    auto manifest = read(document);
    if (!manifest) {
      state.SkipWithError(manifest.error().text().c_str());
      return;
    }
    if (manifest->components.size() != expected_components) {
      state.SkipWithError("wrong number of components");
      return;
    }
    benchmark::DoNotOptimize(manifest->components.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document.size()));
}

std::size_t manifest_components() {
  static const std::size_t count =
      read_from_text<Manifest>(manifest_document()).value_or(Manifest{}).components.size();
  return count;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The memory figures come first, while the process's peak resident size still
// reflects nothing but the generated documents.
//
// Peak heap while reading, over and above what was in use before, against the
// heap the finished record holds; a reader that built a tree of the input
// would peak at several times the document's size instead.
template <class ReadFn>
void measure_read_memory(benchmark::State& state, const std::string& document, ReadFn read) {
  const long rss_before = max_rss_kib();
  std::size_t peak_extra = 0;
  std::size_t record_heap = 0;
  for (auto _ : state) {
    const std::size_t base = heap_in_use.load();
    heap_peak.store(base);
    {
      auto manifest = read(document);
      record_heap = heap_in_use.load() - base;
      if (!manifest) {
        state.SkipWithError(manifest.error().text().c_str());
        return;
      }
    }
    peak_extra = heap_peak.load() - base;
  }
  state.counters["document_MiB"] = static_cast<double>(document.size()) / (1 << 20);
  state.counters["record_heap_MiB"] = static_cast<double>(record_heap) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_extra) / (1 << 20);
  state.counters["peak_over_record"] =
      record_heap == 0 ? 0 : static_cast<double>(peak_extra) / static_cast<double>(record_heap);
  state.counters["max_rss_growth_MiB"] = static_cast<double>(max_rss_kib() - rss_before) / 1024;
}

void BM_ManifestReadMemory(benchmark::State& state) {
  measure_read_memory(state, manifest_document(), read_from_text<Manifest>);
}
BENCHMARK(BM_ManifestReadMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeepSkipMemory(benchmark::State& state) {
  measure_read_memory(state, deep_document(false), read_from_text<Manifest>);
}
BENCHMARK(BM_DeepSkipMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadManifestText(benchmark::State& state) {
  const std::string& document = manifest_document();
  state.counters["document_bytes"] = static_cast<double>(document.size());
  state.counters["components"] = static_cast<double>(manifest_components());
  run_read(state, document, read_from_text<Manifest>, manifest_components());
}
BENCHMARK(BM_ReadManifestText)->Unit(benchmark::kMillisecond);

void BM_ReadManifestBytes(benchmark::State& state) {
  run_read(state, manifest_document(), read_from_bytes<Manifest>, manifest_components());
}
BENCHMARK(BM_ReadManifestBytes)->Unit(benchmark::kMillisecond);

void BM_SkipDeepUnknownArrays(benchmark::State& state) {
  run_read(state, deep_document(false), read_from_text<Manifest>, 0);
}
BENCHMARK(BM_SkipDeepUnknownArrays)->Unit(benchmark::kMicrosecond);

void BM_SkipDeepUnknownObjects(benchmark::State& state) {
  run_read(state, deep_document(true), read_from_text<Manifest>, 0);
}
BENCHMARK(BM_SkipDeepUnknownObjects)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvorin::json
