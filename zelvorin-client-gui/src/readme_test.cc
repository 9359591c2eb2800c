// The README's promises that code can check, so that the two cannot drift
// apart: its example manifest and the walk-through's manifest read as this
// client reads a manifest, its manifest tables name every key the reader
// knows, and local-update-host --make-ca prints the walk-through's own build
// commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "testing/run_program.h"
#include "testing/scratch_directory.h"
#include "zelvorin/client/app.h"
#include "zelvorin/update_client/manifest_fetch.h"
#include "zelvorin/update_client/update_manifest.h"
#include "zelvorin/update_client/version.h"

namespace zelvorin::client {
namespace {

std::string read_readme() {
  std::ifstream in(ZELVORIN_README, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text from the end of the line that begins with `from` to the start of
// the next line that begins with `to`; empty when either is missing.
std::string between_lines(std::string_view text, std::string_view from, std::string_view to,
                          std::size_t search_start = 0) {
  const std::size_t begin = text.find("\n" + std::string(from), search_start);
  if (begin == std::string_view::npos) return {};
  const std::size_t body = text.find('\n', begin + 1);
  if (body == std::string_view::npos) return {};
  const std::size_t end = text.find("\n" + std::string(to), body);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(body + 1, end + 1 - (body + 1)));
}

// The part of the README from `heading` to the next heading of its level or
// above.
std::string section(std::string_view readme, std::string_view heading) {
  const std::size_t begin = readme.find("\n" + std::string(heading) + "\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = readme.find("\n## ", begin + 1);
  if (heading.starts_with("### ")) end = std::min(end, readme.find("\n### ", begin + 1));
  return std::string(readme.substr(begin, end == std::string_view::npos ? end : end - begin));
}

// The lines of `text` without their leading spaces.
std::vector<std::string> indented_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    lines.emplace_back(line.substr(std::min(line.find_first_not_of(' '), line.size())));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The manifest reads, offers this client's component as a newer version
// with a well-formed digest, as a host would publish it.
void expect_offers_an_update(const std::string& text, const std::string& where) {
  const auto manifest = update_client::parse_update_manifest(text);
  ASSERT_TRUE(manifest.has_value()) << where << ": " << manifest.error().chain_text() << "\n"
                                    << text;
  ASSERT_FALSE(manifest->components.empty()) << where;
  const update_client::UpdateComponent& entry = manifest->components.front();
  EXPECT_EQ(entry.name, CLIENT_COMPONENT_NAME) << where;
  EXPECT_EQ(update_client::is_newer_version(CLIENT_VERSION, entry.version), true) << where;
  EXPECT_TRUE(entry.installer_url.starts_with("https://")) << where;
  EXPECT_TRUE(is_lower_hex_digest(entry.sha256)) << where << ": " << entry.sha256;
}

TEST(ReadmeTest, TheExampleManifestIsReadAsItSays) {
  const std::string manifest_section = section(read_readme(), "### The manifest");
  ASSERT_FALSE(manifest_section.empty()) << "no section \"### The manifest\" in " ZELVORIN_README;
  const std::string example = between_lines(manifest_section, "```json", "```");
  ASSERT_FALSE(example.empty()) << "no ```json block under \"### The manifest\"";
  expect_offers_an_update(example, "the example manifest");
}

TEST(ReadmeTest, TheWalkThroughManifestIsRead) {
  const std::string readme = read_readme();
  std::string heredoc = between_lines(readme, "cat > site/update/update.json <<JSON", "JSON");
  ASSERT_FALSE(heredoc.empty()) << "no walk-through manifest in " ZELVORIN_README;
  // The shell puts the package's digest in place of $SUM.
  const std::size_t sum = heredoc.find("$SUM");
  ASSERT_NE(sum, std::string::npos);
  heredoc.replace(sum, 4, std::string(64, 'a'));
  expect_offers_an_update(heredoc, "the walk-through manifest");
}

// Every key of the three manifest records has its row in the tables.
TEST(ReadmeTest, TheManifestTablesNameEveryKey) {
  const std::string manifest_section = section(read_readme(), "### The manifest");
  ASSERT_FALSE(manifest_section.empty());
  std::vector<std::string_view> keys;
  const auto collect = [&keys](const auto&... field) { (keys.push_back(field.key), ...); };
  std::apply(collect, json::Schema<update_client::UpdateManifest>::kFields);
  std::apply(collect, json::Schema<update_client::UpdateComponent>::kFields);
  std::apply(collect, json::Schema<update_client::SignatureBlock>::kFields);
  ASSERT_EQ(keys.size(), 17u);
  for (const std::string_view key : keys) {
    EXPECT_NE(manifest_section.find("\n| `" + std::string(key) + "` | "), std::string::npos)
        << "no table row for " << key;
  }
}

// The build commands that --make-ca prints are the walk-through's own, with
// the authority's folder in place of $PWD/tls: never the build folder whose
// client scripts/run.sh runs.
TEST(ReadmeTest, MakeCaPrintsTheWalkThroughCommands) {
  const std::string readme = read_readme();
  zelvorin::testing::ScratchDirectory scratch;
  const testing::ProgramRun made = testing::run_program({ZELVORIN_LOCAL_UPDATE_HOST_EXE,
                                                         {"--make-ca", "tls"},
                                                         {"PATH=/usr/bin:/bin"},
                                                         scratch.path()});
  ASSERT_EQ(made.exit_code, 0) << made;
  std::string out = made.out;
  const std::string folder = scratch / "tls";
  for (std::size_t at = out.find(folder); at != std::string::npos; at = out.find(folder, at)) {
    out.replace(at, folder.size(), "$PWD/tls");
  }
  const std::vector<std::string> readme_lines = indented_lines(readme);
  int commands = 0;
  for (const std::string& line : indented_lines(out)) {
    if (!line.starts_with("cmake ") && !line.starts_with("-D")) continue;
    ++commands;
    EXPECT_NE(std::ranges::find(readme_lines, line), readme_lines.end())
        << "not a line of the walk-through: " << line;
    EXPECT_EQ(line.find("build-release"), std::string::npos) << line;
  }
  EXPECT_EQ(commands, 3) << made;
}

}  // namespace
}  // namespace zelvorin::client
