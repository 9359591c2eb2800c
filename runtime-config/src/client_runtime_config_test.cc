/*
 * Checks that the settings record is read according to its declared fields, that its compact
 * output is exact, and that writing and then reading any generated record returns it unchanged.
 */
#include "zelvorin/runtime_config/client_runtime_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zelvorin::runtime_config {
namespace {

TEST(ClientRuntimeConfigTest, ReadsItsDeclaration) {
  struct Case {
    std::string input;
    std::string expected;  // The error's display text, or "ok".
  };
  // The first input leaves out localServicePort and still reads, because only that field declares
  // a default; leaving out pullIntervalMinutes fails, and the array form is refused because only
  // objects are read.
  const Case cases[] = {
      {R"({"version":"v","pullIntervalMinutes":5,"updateManifest":"u"})", "ok"},
      {R"({"version":"v","updateManifest":"u"})",
       "missing field `pullIntervalMinutes` at line 1 column 36"},
      {R"(["v",18444,5,"u"])",
       "invalid type: sequence, expected struct ClientRuntimeConfig at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto read = decode_runtime_config_json(c.input);
    EXPECT_EQ(read ? "ok" : read.error().display(), c.expected) << c.input;
  }
  // The port was absent from the first input, so it must come back as the default.
  auto read = decode_runtime_config_json(cases[0].input);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->local_service_port, DEFAULT_LOCAL_SERVICE_PORT);
}

TEST(ClientRuntimeConfigTest, CompactForm) {
  const ClientRuntimeConfig config{"0.1.5", 18444, 5, "https://h/update/update.json"};
  EXPECT_EQ(serialize_client_runtime_config(config),
            R"({"version":"0.1.5","localServicePort":18444,"pullIntervalMinutes":5,)"
            R"("updateManifest":"https://h/update/update.json"})");
}

TEST(ClientRuntimeConfigTest, RoundTripsOverGeneratedTexts) {
  // Pieces that stress the escaping: every control byte, quotes, backslashes,
  // the slash, DEL and characters of two, three and four bytes.
  std::vector<std::string> pieces = {
      "\"", "\\", "/", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "a",  "Z",  " ", "null"};
  for (int c = 0; c < 0x20; ++c) pieces.emplace_back(1, static_cast<char>(c));
  // A fixed seed gives every run the same 2000 records, so a failure can be reproduced.
  std::mt19937_64 random(20261214);
  auto text = [&] {
    std::string s;
    // Lengths run from 0 to 23 pieces, so empty strings are included.
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) s += pieces[random() % pieces.size()];
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    // The port takes the low 16 bits of a random value and the interval takes the full 64-bit
    // range.
    const ClientRuntimeConfig config{text(), static_cast<std::uint16_t>(random()), random(),
                                     text()};
    const std::string written = serialize_client_runtime_config(config);
    auto read = decode_runtime_config_json(written);
    ASSERT_TRUE(read.has_value()) << written << ": " << read.error().display();
    ASSERT_EQ(*read, config) << written;
  }
}

}  // namespace
}  // namespace zelvorin::runtime_config
