/*
 * Tests for parse_version, compare_versions and is_newer_version, built from fixed tables of texts
 * and from seeded random versions. compare_texts parses two texts and compares them, and
 * expect_strictly_increasing applies it to every pair of a sequence. VersionGenerator draws
 * versions from small pools that the grammar always accepts; the two generated tests use fixed
 * seeds, so a failure reproduces on every run. Error texts are compared whole, so a change to any
 * parser message must be made in the tables here as well.
 */
#include "zelvorin/update_client/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorin::update_client {
namespace {

// Parses and compares two texts that must both be valid; when one is refused, the test records a
// failure naming it (a when both are refused) and gets equal back, so the caller's own expectation
// fails as well.
std::strong_ordering compare_texts(std::string_view a, std::string_view b) {
  Result<Version> va = parse_version(a);
  Result<Version> vb = parse_version(b);
  if (!va || !vb) {
    ADD_FAILURE() << "not a valid version: " << (va ? b : a);
    return std::strong_ordering::equal;
  }
  return compare_versions(*va, *vb);
}

// Every pair of the sequence, both ways round, not only neighbours.
void expect_strictly_increasing(const std::vector<std::string>& sequence) {
  // All n·(n−1)/2 pairs are checked rather than neighbours only, so an order that is not
  // transitive still shows up.
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    for (std::size_t j = i + 1; j < sequence.size(); ++j) {
      EXPECT_TRUE(compare_texts(sequence[i], sequence[j]) < 0)
          << sequence[i] << " < " << sequence[j];
      EXPECT_TRUE(compare_texts(sequence[j], sequence[i]) > 0)
          << sequence[j] << " > " << sequence[i];
    }
  }
}

TEST(IsNewerVersionTest, OnlyAStrictlyHigherTargetIsNewer) {
  struct Case {
    std::string current, target;
    bool newer;
  };
  // "0.1.5+01" is newer than "0.1.5+1" because equal numeric values in build metadata rank by
  // their count of leading zeros. The last two rows turn on digit count: 21 digits rank above 20
  // before any digit is compared, so no 64-bit conversion is involved.
  const Case cases[] = {
      {"0.1.5", "0.1.6", true},
      {"0.1.5", "0.1.5", false},
      {"0.1.5", "0.1.4", false},
      {"0.1.5", "0.2.0-alpha", true},
      {"0.1.5", "0.1.5-rc.1", false},  // A pre-release ranks below its release.
      {"0.1.5-rc.1", "0.1.5", true},
      {"0.1.5", "1.0.0", true},
      {"0.1.9", "0.1.10", true},  // By value, not by text.
      {"1.9.0", "1.10.0", true},
      {"0.1.5+zzz", "0.1.6-0", true},  // Build metadata only breaks ties.
      // Build metadata as the last tie-break.
      {"0.1.5", "0.1.5+build.7", true},
      {"0.1.5+build.7", "0.1.5", false},
      {"0.1.5+1", "0.1.5+01", true},
      {"0.1.5+01", "0.1.5+1", false},
      {"0.1.5+a", "0.1.5+a", false},
      {"0.1.5-rc.1", "0.1.5-rc.1+b", true},
      // Pre-release numbers beyond 64 bits compare by value.
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", true},
      {"1.0.0-100000000000000000000", "1.0.0-99999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.target);
    Result<bool> newer = is_newer_version(c.current, c.target);
    ASSERT_TRUE(newer.has_value()) << newer.error().display();
    EXPECT_EQ(*newer, c.newer);
  }
}

TEST(IsNewerVersionTest, NamesTheInvalidTextOverTheParsersDescription) {
  struct Case {
    std::string current, target;
    std::string message;
    std::string cause_of;  // The text whose parse error must be the cause.
  };
  // The last row has an invalid target as well; only the current text is named, because it is
  // parsed first.
  const Case cases[] = {
      {"0.1.5", "v0.1.6", "versio target invalida v0.1.6", "v0.1.6"},
      {"0.1.5", "0.1.6 ", "versio target invalida 0.1.6 ", "0.1.6 "},
      {"0.1.5", "0.1", "versio target invalida 0.1", "0.1"},
      {"0.1.5", "00.1.6", "versio target invalida 00.1.6", "00.1.6"},
      {"0.1.5", "0.1.6-", "versio target invalida 0.1.6-", "0.1.6-"},
      {"0.1.5", "0.1.6-01", "versio target invalida 0.1.6-01", "0.1.6-01"},
      {"0.1.5", "", "versio target invalida ", ""},
      {"v0.1.5", "0.1.6", "versio actual invalida v0.1.5", "v0.1.5"},
      // The current text is checked first, and only it is reported.
      {" 0.1.5", "0.1", "versio actual invalida  0.1.5", " 0.1.5"},
  };
  // The expected inner message comes from parsing cause_of again, so only the outer wording is
  // written out here and the parser's wording is checked by the next test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.target);
    Result<bool> newer = is_newer_version(c.current, c.target);
    ASSERT_FALSE(newer.has_value());
    Result<Version> cause = parse_version(c.cause_of);
    ASSERT_FALSE(cause.has_value());
    EXPECT_EQ(newer.error().chain(),
              (std::vector<std::string>{c.message, cause.error().display()}));
  }
}

TEST(ParseVersionTest, NamesTheFirstFault) {
  struct Case {
    std::string text, description;
  };
  // Offsets count bytes from 0. For "1.2.3-\xC3\xA9" the first byte of the two-byte character,
  // 0xc3 at offset 6, is named. "1.2.3-_" names the foreign character rather than the empty
  // identifier it leaves. In "1.2.3+a+b" the second "+" is foreign because build metadata ends
  // only at the end of the text.
  const Case cases[] = {
      {"", "empty version text"},
      {"v1.2.3", "unexpected character 'v' at offset 0"},
      {"=1.2.3", "unexpected character '=' at offset 0"},
      {" 1.2.3", "unexpected character ' ' at offset 0"},
      {"1.2.3 ", "unexpected character ' ' at offset 5"},
      {"1.2 .3", "unexpected character ' ' at offset 3"},
      {"1.2.3\n", "unexpected byte 0x0a at offset 5"},
      {"1.2.3-\xC3\xA9", "unexpected byte 0xc3 at offset 6"},
      {"1.2", "unexpected end of input"},
      {"1.2.", "unexpected end of input"},
      {"1..3", "unexpected character '.' at offset 2"},
      {"1.2.3.4", "unexpected character '.' at offset 5"},
      {"1.-2.3", "unexpected character '-' at offset 2"},
      {"1.2.3x", "unexpected character 'x' at offset 5"},
      {"00.1.6", "leading zero in major version at offset 0"},
      {"1.01.3", "leading zero in minor version at offset 2"},
      {"1.2.00", "leading zero in patch version at offset 4"},
      {"1.2.3-", "empty identifier at offset 6"},
      {"1.2.3+", "empty identifier at offset 6"},
      {"1.2.3-+b", "empty identifier at offset 6"},
      {"1.2.3-a+", "empty identifier at offset 8"},
      {"1.2.3-a..b", "empty identifier at offset 8"},
      {"1.2.3+a.", "empty identifier at offset 8"},
      {"1.2.3-01", "leading zero in numeric identifier at offset 6"},
      {"1.2.3-a.00", "leading zero in numeric identifier at offset 8"},
      {"1.2.3-a_b", "unexpected character '_' at offset 7"},
      {"1.2.3-_", "unexpected character '_' at offset 6"},
      {"1.2.3+a/b", "unexpected character '/' at offset 7"},
      {"1.2.3+a+b", "unexpected character '+' at offset 7"},
  };
  for (const Case& c : cases) {
    Result<Version> version = parse_version(c.text);
    ASSERT_FALSE(version.has_value()) << c.text;
    EXPECT_EQ(version.error().chain(), std::vector<std::string>{c.description}) << c.text;
  }
}

TEST(ParseVersionTest, SplitsTheParts) {
  // "0a" keeps its leading zero because it is not all digits, a lone "-" is an identifier, and
  // "007" is accepted because build metadata may keep leading zeros.
  Result<Version> version = parse_version("10.200.3000-rc.0a.-+007.b-c");
  ASSERT_TRUE(version.has_value()) << version.error().display();
  EXPECT_EQ(version->major, 10u);
  EXPECT_EQ(version->minor, 200u);
  EXPECT_EQ(version->patch, 3000u);
  EXPECT_EQ(version->pre_release, "rc.0a.-");
  EXPECT_EQ(version->build_metadata, "007.b-c");

  // With no "-" part the pre-release stays an empty view, while the numeric build identifiers "0"
  // and "00" are kept as written.
  version = parse_version("0.0.0+0.00");
  ASSERT_TRUE(version.has_value()) << version.error().display();
  EXPECT_EQ(version->pre_release, "");
  EXPECT_EQ(version->build_metadata, "0.00");
}

TEST(ParseVersionTest, NumbersSpanUnsigned64Bits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string max = "18446744073709551615";
  struct Field {
    const char* name;
    // Pointer to a member, so one loop body reads whichever of the three numbers is under test.
    std::uint64_t Version::*member;
  };
  const Field fields[] = {
      {"major", &Version::major}, {"minor", &Version::minor}, {"patch", &Version::patch}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(fields[i].name);
    // The number under test at position i, "1" at the others.
    auto text_with = [i](const std::string& number) {
      std::string text;
      for (std::size_t j = 0; j < 3; ++j) text += (j > 0 ? "." : "") + (j == i ? number : "1");
      return text;
    };
    // Each earlier number is "1." and takes two bytes, so the number at position i starts at 2·i;
    // for the patch (i = 2) in "1.1.<n>" that is offset 4.
    const std::string offset = std::to_string(2 * i);
    const std::string too_large =
        "number too large in " + std::string(fields[i].name) + " version at offset " + offset;

    // The maximum passes the overflow test narrowly. Before the last digit 5, the value is
    // 1844674407370955161, and (kMax − 5) / 10 is exactly that, which is not greater. For "…616"
    // the bound is (kMax − 6) / 10 = 1844674407370955160, which is smaller, so the number is
    // refused.
    Result<Version> version = parse_version(text_with(max));
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_EQ((*version).*fields[i].member, kMax);
    EXPECT_TRUE(compare_texts(text_with(max), text_with("18446744073709551614")) > 0);

    // One above, far above (the multiplication overflows rather than the
    // addition), and one digit longer.
    for (const char* number :
         {"18446744073709551616", "99999999999999999999", "184467440737095516150"}) {
      version = parse_version(text_with(number));
      ASSERT_FALSE(version.has_value()) << number;
      EXPECT_EQ(version.error().display(), too_large);
    }
  }
}

TEST(CompareVersionsTest, SequencesAreStrictlyIncreasing) {
  // The standard's own example.
  expect_strictly_increasing({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"});
  // Pre-release numbers by value and beyond 64 bits, below every alphanumeric
  // identifier, and those in ASCII order ("-" < "A" < "a").
  expect_strictly_increasing({"1.0.0-0", "1.0.0-1", "1.0.0-2", "1.0.0-10",
                              "1.0.0-99999999999999999999", "1.0.0-100000000000000000000",
                              "1.0.0--", "1.0.0-A", "1.0.0-a", "1.0.0-a.0", "1.0.0-a-", "1.0.0-ab",
                              "1.0.0"});
  // Build metadata: none below any, leading zeros ranked within a value.
  expect_strictly_increasing({"1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+001",
                              "1.0.0+2", "1.0.0+10", "1.0.0+10.0", "1.0.0+A", "1.0.0+a", "1.0.0+a-",
                              "1.0.0+ab", "1.0.1-0"});
}

// Versions from small pools of numbers and identifiers, so that equal texts
// and versions that differ only in their last identifier are frequent.
class VersionGenerator {
 public:
  explicit VersionGenerator(std::uint64_t seed) : engine_(seed) {}

  std::string next() {
    // Every pool entry is valid where it is used: the pre-release pool has no numeric identifier
    // with a leading zero, while the build pool uses "00" and "01" because build metadata may keep
    // them.
    static constexpr std::array<const char*, 4> kNumbers = {"0", "1", "2", "18446744073709551615"};
    static constexpr std::array<const char*, 8> kPreRelease = {
        "0", "1", "10", "100000000000000000000", "a", "a-", "-", "A"};
    static constexpr std::array<const char*, 8> kBuild = {"0", "00", "1",  "01",
                                                          "a", "A-", "0a", "b"};
    std::string text = pick(kNumbers);
    text += '.';
    text += pick(kNumbers);
    text += '.';
    text += pick(kNumbers);
    append_list(text, '-', kPreRelease);
    append_list(text, '+', kBuild);
    return text;
  }

  // Public so the tests can draw indices and choices from the same seeded engine.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }

 private:
  template <std::size_t N>
  const char* pick(const std::array<const char*, N>& pool) {
    return pool[below(N)];
  }

  // Absent half of the time, else one to three identifiers.
  template <std::size_t N>
  void append_list(std::string& text, char lead, const std::array<const char*, N>& pool) {
    // Values 0–2 (half of the six) leave the list out; 3–5 give count − 2, that is 1 to 3
    // identifiers.
    const std::size_t count = below(6);
    if (count < 3) return;
    text += lead;
    for (std::size_t i = 0; i < count - 2; ++i) {
      if (i > 0) text += '.';
      text += pick(pool);
    }
  }

  std::mt19937_64 engine_;
};

TEST(CompareVersionsTest, IsAStrictTotalOrderOnGeneratedVersions) {
  // A fixed seed keeps the 2000 texts, and so any failure, the same from run to run.
  VersionGenerator generator(20240917);
  std::vector<std::string> texts(2000);
  for (std::string& text : texts) text = generator.next();
  // Sorted by text, neighbours mostly share their numbers and pre-release,
  // which makes the sampled triples below near-ties.
  std::sort(texts.begin(), texts.end());
  std::vector<Version> versions;
  for (const std::string& text : texts) {
    Result<Version> version = parse_version(text);
    ASSERT_TRUE(version.has_value()) << text << ": " << version.error().display();
    versions.push_back(*version);
  }
  // At least one repeated text is required, so the equal-texts branch of the pair check below
  // actually runs.
  ASSERT_NE(std::adjacent_find(texts.begin(), texts.end()), texts.end()) << "no text repeats";

  for (std::size_t i = 0; i < versions.size(); ++i) {
    // j starts at i, so each version is also compared with itself.
    for (std::size_t j = i; j < versions.size(); ++j) {
      const std::strong_ordering ij = compare_versions(versions[i], versions[j]);
      const std::strong_ordering ji = compare_versions(versions[j], versions[i]);
      ASSERT_EQ(ij == 0, texts[i] == texts[j]) << texts[i] << " vs " << texts[j];
      // 0 <=> ij reverses ij (less becomes greater, equal stays equal), which checks antisymmetry
      // in one expression.
      ASSERT_TRUE(ji == (0 <=> ij)) << texts[i] << " vs " << texts[j];
    }
  }

  for (int sample = 0; sample < 200000; ++sample) {
    const std::size_t first = generator.below(versions.size());
    std::array<std::size_t, 3> triple;
    for (std::size_t& index : triple) {
      // Indices fall in a window of 48 after a random start and are clamped at the last index;
      // repeated indices are allowed and exercise the equal case.
      index = std::min(first + generator.below(48), versions.size() - 1);
    }
    auto order = [&](std::size_t a, std::size_t b) {
      return compare_versions(versions[triple[a]], versions[triple[b]]);
    };
    std::array<std::size_t, 3> p = {0, 1, 2};
    // p starts sorted, so next_permutation visits all six orderings before returning false.
    do {
      const std::strong_ordering xy = order(p[0], p[1]);
      const std::strong_ordering yz = order(p[1], p[2]);
      const std::strong_ordering xz = order(p[0], p[2]);
      // Transitivity: from x ≤ y and y ≤ z it follows that x ≤ z, with equality only when both
      // steps are equal. For example, less then equal must give less.
      if (xy <= 0 && yz <= 0) {
        const std::strong_ordering expected =
            xy == 0 && yz == 0 ? std::strong_ordering::equal : std::strong_ordering::less;
        ASSERT_TRUE(xz == expected)
            << texts[triple[p[0]]] << " / " << texts[triple[p[1]]] << " / " << texts[triple[p[2]]];
      }
    } while (std::next_permutation(p.begin(), p.end()));
  }
}

TEST(ParseVersionTest, RefusesGeneratedVersionsMadeInvalid) {
  // Each change breaks any valid text: a character outside the grammar, an
  // empty identifier or number, a leading "v" or a leading zero in the major
  // version, a trailing separator.
  static constexpr std::array<const char*, 5> kInserts = {" ", "_", "/", "\t", ".."};
  VersionGenerator generator(7);
  for (int i = 0; i < 2000; ++i) {
    const std::string valid = generator.next();
    ASSERT_TRUE(parse_version(valid).has_value()) << valid;
    std::string invalid = valid;
    // Three mutations, chosen with equal odds; the reasons each one makes any valid text invalid
    // are given above.
    switch (generator.below(3)) {
      case 0:
        // Positions run from 0 to valid.size(), so an insert can also land after the last
        // character.
        invalid.insert(generator.below(valid.size() + 1),
                       kInserts[generator.below(kInserts.size())]);
        break;
      case 1:
        // A prefixed "0" turns a major of "0" into "00" and any other major into one with a
        // leading zero, such as "01" or "018446744073709551615".
        invalid.insert(0, generator.below(2) == 0 ? "v" : "0");
        break;
      default:
        // A trailing "+" is a foreign character when build metadata is already present; otherwise
        // it opens a build list with an empty identifier.
        invalid += generator.below(2) == 0 ? "." : "+";
        break;
    }
    EXPECT_FALSE(parse_version(invalid).has_value()) << invalid;
  }
}

}  // namespace
}  // namespace zelvorin::update_client
