/*
 * Tests the typed JSON reader and writer from document.h on four small records, each described to
 * the library by a Schema specialization that lists JSON keys, member pointers, optional defaults
 * and whether the positional array form is also accepted. read_from_bytes and read_from_text fill
 * a record or return an error whose text ends with a line and column, and the helpers below reduce
 * a read to "ok" or that text, so most tests are tables of Case rows. Other tests cover skipping
 * unknown values, the nesting budget, describe_string, format_float, append_quoted and the compact
 * and pretty writers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelvorin/json/document.h"

namespace zelvorin::json {
namespace {

// A record shaped like the stored settings: texts, a port with a default and
// a 64-bit count, object form only.
struct Settings {
  // Required: the schema gives it no default, so an object without "version" fails with "missing
  // field `version`".
  std::string version;
  // The reader takes the absent-key value from the schema's third field argument, not from this
  // initializer; Defaulted below shows the two can differ.
  std::uint16_t local_service_port = 18444;
  // The full u64 range is accepted, up to 18446744073709551615; one more is reported as a
  // floating-point value instead.
  std::uint64_t pull_interval_minutes = 0;
  std::string update_manifest;

  // The defaulted comparison lets whole Settings values be compared member by member.
  bool operator==(const Settings&) const = default;
};

// A record shaped like the service's decision, with the array form.
struct Decision {
  bool allowed = false;
  // Absent and null both leave this empty, while "" is kept as a present empty text.
  std::optional<std::string> profile_id;
  std::string reason;
};

// A record whose first field has a default, to show how the array form
// passes over it.
struct Defaulted {
  // Reads through the schema, whose default for port is 7, so this 0 never shows in a read record.
  std::uint16_t port = 0;
  std::string name;
};

// A record that nests through a list of itself, to reach the nesting budget.
struct Node {
  // Each level written as {"c":[ opens two brackets, so a chain of these records spends the
  // nesting budget two at a time.
  std::vector<Node> children;
  std::optional<Decision> decision;
};

}  // namespace

template <>
struct Schema<Settings> {
  static constexpr std::string_view kName = "Settings";
  // With the array form off, "[]" is a type error ("invalid type: sequence") rather than a length
  // check.
  static constexpr bool kArrayForm = false;
  // Fields are tried in this order, so when several are missing, the first missing one in this
  // order is named; only the port has a default, making it the one key that may be left out.
  static constexpr auto kFields =
      std::tuple(field("version", &Settings::version),
                 field("localServicePort", &Settings::local_service_port, std::uint16_t{18444}),
                 field("pullIntervalMinutes", &Settings::pull_interval_minutes),
                 field("updateManifest", &Settings::update_manifest));
};

template <>
struct Schema<Decision> {
  static constexpr std::string_view kName = "Decision";
  // Allows [allowed, profileId, reason] by position as well as the object form, with exactly three
  // elements.
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields =
      std::tuple(field("allowed", &Decision::allowed), field("profileId", &Decision::profile_id),
                 field("reason", &Decision::reason));
};

template <>
struct Schema<Defaulted> {
  static constexpr std::string_view kName = "Defaulted";
  static constexpr bool kArrayForm = true;
  // Port's default of 7 applies only in the object form; a positional array must still carry both
  // elements.
  static constexpr auto kFields = std::tuple(field("port", &Defaulted::port, std::uint16_t{7}),
                                             field("name", &Defaulted::name));
};

template <>
struct Schema<Node> {
  static constexpr std::string_view kName = "Node";
  static constexpr bool kArrayForm = false;
  // Short keys keep nested inputs compact; "c" is required, while "d", being optional, may be
  // absent or null.
  static constexpr auto kFields =
      std::tuple(field("c", &Node::children), field("d", &Node::decision));
};

namespace {

// Reads a Settings record from bytes and returns the error text, or "ok".
std::string config_outcome(std::string_view input) {
  // This is the byte reader, which checks that strings are valid UTF-8; every Settings table row
  // goes through it.
  auto record = read_from_bytes<Settings>(input);
  return record ? "ok" : record.error().text();
}

// Same reduction as config_outcome, but through the text reader and for Decision.
std::string decision_outcome(std::string_view input) {
  auto record = read_from_text<Decision>(input);
  return record ? "ok" : record.error().text();
}

// The two remaining required Settings members and the closing brace, 45 bytes in all.
constexpr std::string_view kRest = R"("pullIntervalMinutes":5,"updateManifest":"u"})";

// Puts the given members first; they must be non-empty, or the object would open with a comma.
// With "version":"v" the result is 1 + 13 + 1 + 45 = 60 bytes, which is why extra text after it is
// reported at column 61 or later.
std::string config_with(std::string_view members) {
  return "{" + std::string(members) + "," + std::string(kRest);
}

// One table row: the input and either the full expected error text or "ok".
struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonRecordTest, ConfigurationErrorsAndPositions) {
  // With this 20-byte prefix, "65536}" ends its number on byte 25, the column the table expects.
  const std::string port = R"({"localServicePort":)";         // 20 bytes.
  const std::string interval = R"({"pullIntervalMinutes":)";  // 23 bytes.
  const std::string version = R"({"version":)";               // 11 bytes.
  const Case cases[] = {
      // The end of the input and the lines it counts.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{}", "missing field `version` at line 1 column 2"},
      {"{\n}", "missing field `version` at line 2 column 1"},
      {"{\r}", "missing field `version` at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"True", "expected value at line 1 column 1"},
      {"tru}", "expected ident at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected struct Settings at line 1 column 3)"},
      {"[]", "invalid type: sequence, expected struct Settings at line 1 column 0"},
      {"  7 ", "invalid type: integer `7`, expected struct Settings at line 1 column 3"},
      // Missing fields are named in declaration order; the port has a default.
      {R"({"version":"v"})", "missing field `pullIntervalMinutes` at line 1 column 15"},
      {R"({"version":"v","pullIntervalMinutes":5})",
       "missing field `updateManifest` at line 1 column 39"},
      {R"({"Version":"v","pullIntervalMinutes":5,"updateManifest":"u"})",
       "missing field `version` at line 1 column 60"},
      {R"({"version":"v","pullIntervalMinutes":5,"updateManifest":null})",
       "invalid type: null, expected a string at line 1 column 60"},
      // Repeated keys: a field fails at once, at its key; another key does not.
      {R"({"version":"a","version":1})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"a","version" :"a"})", "duplicate field `version` at line 1 column 25"},
      {R"({"version":"a","version":)", "duplicate field `version` at line 1 column 24"},
      {R"({"x":1,"x":[2],"version":"v",)" + std::string(kRest), "ok"},
      // Object syntax.
      {R"({"version":"v",})", "trailing comma at line 1 column 16"},
      {R"({"version" "v"})", "expected `:` at line 1 column 12"},
      {R"({"version":"v" "x"})", "expected `,` or `}` at line 1 column 16"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"version":"v",)", "EOF while parsing a value at line 1 column 15"},
      {R"({"version":"v")", "EOF while parsing an object at line 1 column 14"},
      {R"({"version":)", "EOF while parsing a value at line 1 column 11"},
      {R"({"version")", "EOF while parsing an object at line 1 column 10"},
      {config_with(R"("version":"v")") + " \n", "ok"},
      {config_with(R"("version":"v")") + " x", "trailing characters at line 1 column 62"},
      {config_with(R"("version":"v")") + "{}", "trailing characters at line 1 column 61"},
      // Unsigned 16-bit numbers.
      {port + "65536}", "invalid value: integer `65536`, expected u16 at line 1 column 25"},
      {port + "-1}", "invalid value: integer `-1`, expected u16 at line 1 column 22"},
      {port + "18444.0}",
       "invalid type: floating point `18444.0`, expected u16 at line 1 column 27"},
      {port + "1e2}", "invalid type: floating point `100.0`, expected u16 at line 1 column 23"},
      {port + "-0}", "invalid type: floating point `-0.0`, expected u16 at line 1 column 22"},
      {port + "null}", "invalid type: null, expected u16 at line 1 column 24"},
      {port + R"("18444"})", R"(invalid type: string "18444", expected u16 at line 1 column 27)"},
      {port + R"("\u00E9"})", R"(invalid type: string "é", expected u16 at line 1 column 28)"},
      {port + "true}", "invalid type: boolean `true`, expected u16 at line 1 column 24"},
      {port + "[1]}", "invalid type: sequence, expected u16 at line 1 column 20"},
      {port + "{}}", "invalid type: map, expected u16 at line 1 column 20"},
      {port + "018444}", "invalid number at line 1 column 22"},
      {port + "1e400}", "number out of range at line 1 column 25"},
      {port + "1.}", "invalid number at line 1 column 23"},
      {port + "1.", "EOF while parsing a value at line 1 column 22"},
      {port + "-}", "invalid number at line 1 column 22"},
      {port + "-", "EOF while parsing a value at line 1 column 21"},
      {port + "1e}", "invalid number at line 1 column 23"},
      {port + "1e+", "EOF while parsing a value at line 1 column 23"},
      {port + "+1}", "expected value at line 1 column 21"},
      {port + ".5}", "expected value at line 1 column 21"},
      {port + "NaN}", "expected value at line 1 column 21"},
      {port + "1x}", "expected `,` or `}` at line 1 column 22"},
      // Unsigned 64-bit numbers and the floating-point descriptions.
      {interval + "18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 43"},
      {interval + "-9223372036854775808}",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 43"},
      {interval + "-9223372036854775809}",
       "invalid type: floating point `-9.223372036854776e+18`, expected u64 at line 1 column 43"},
      {interval + "1e-400}",
       "invalid type: floating point `0.0`, expected u64 at line 1 column 29"},
      {interval + "-1e400}", "number out of range at line 1 column 29"},
      // Strings and escapes.
      {version + "5}", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {version + R"("\ud800"})", "unexpected end of hex escape at line 1 column 19"},
      {version + R"("\ud800\n"})", "unexpected end of hex escape at line 1 column 20"},
      {version + R"("\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {version + R"("\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {version + R"("\ud800\ue000"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {version + R"("\ud800)", "EOF while parsing a string at line 1 column 18"},
      {version + R"("\x"})", "invalid escape at line 1 column 14"},
      {version + R"("\u12G4"})", "invalid escape at line 1 column 18"},
      {version + R"("\u12)", "EOF while parsing a string at line 1 column 16"},
      {version + R"("ab)", "EOF while parsing a string at line 1 column 14"},
      {version + R"("a\)", "EOF while parsing a string at line 1 column 14"},
      {version + "\"a\x01"
                 "b\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      // Within eight bytes that the string scan takes as one word.
      {version + "\"abcd\x1F"
                 "efghijklmn\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {version + "\"\xFF\"}", "invalid unicode code point at line 1 column 14"},
      {version + "\"\xC3\"}", "invalid unicode code point at line 1 column 14"},
      // Columns count bytes: the two bytes of U+00E9 count twice.
      {"{\"\xC3\xA9\":1 x}", "expected `,` or `}` at line 1 column 9"},
      // Values under other keys: any well-formed JSON, checked but not kept.
      {config_with("\"x\":\"\xFF\",\"version\":\"v\""), "ok"},
      {config_with(R"("x":[1e400,{"a":[true,false,null,-0.5E+3,"\u00e9"]}],"version":"v")"), "ok"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":-)", "invalid number at line 1 column 6"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":})", "expected value at line 1 column 6"},
      {R"({"x":)", "EOF while parsing a value at line 1 column 5"},
      // Keys are compared after their escapes are resolved.
      {R"({"\u0076ersion":"v",)" + std::string(kRest), "ok"},
  };
  // The input is streamed with a failing check so the row that broke is visible.
  for (const Case& c : cases) EXPECT_EQ(config_outcome(c.input), c.expected) << c.input;
}

TEST(JsonRecordTest, ConfigurationValuesAndDefaults) {
  // Checks success, but value_or still yields a record on failure so the field checks that follow
  // run instead of crashing.
  auto read = [](std::string_view input) {
    auto record = read_from_bytes<Settings>(input);
    EXPECT_TRUE(record.has_value()) << input << ": " << record.error().text();
    return record.value_or(Settings{});
  };
  // The key is absent, so the schema default 18444 is used.
  EXPECT_EQ(read(config_with(R"("version":"v")")).local_service_port, 18444);
  // An explicit 0 replaces the default; the default is used only for a missing key.
  EXPECT_EQ(read(config_with(R"("version":"v","localServicePort":0)")).local_service_port, 0);
  // 65535 is the largest u16 and is read; 65536 is rejected in the error table.
  EXPECT_EQ(read(config_with(R"("version":"v","localServicePort":65535)")).local_service_port,
            65535);
  // Members come in another order and an unknown nested key is skipped; the version text uses
  // every short escape plus a surrogate pair, which becomes one four-byte UTF-8 sequence.
  const Settings full =
      read(R"({"pullIntervalMinutes":18446744073709551615,"updateManifest":"",)"
           R"("version":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","extra":{"deep":[[]]}})");
  EXPECT_EQ(full.pull_interval_minutes, 18446744073709551615ULL);
  // An empty text satisfies a required string field.
  EXPECT_EQ(full.update_manifest, "");
  EXPECT_EQ(full.version, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// Values under unknown keys are skipped without touching the nesting budget, so 1000 levels read
// fine; the unclosed case reports column 1005, the 5 bytes of {"x": plus 1000 brackets, that is,
// the end of input.
TEST(JsonRecordTest, SkippedValuesNestAnyDepthWithoutTheBudget) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(config_outcome(config_with(R"("x":)" + deep + R"(,"version":"v")")), "ok");
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += R"({"k":)";
    s += "1";
    return s + std::string(1000, '}');
  }();
  // The same depth with objects, each level under the key "k".
  EXPECT_EQ(config_outcome(config_with(R"("x":)" + objects + R"(,"version":"v")")), "ok");
  // Unclosed deep values end with the error of their innermost bracket.
  EXPECT_EQ(config_outcome(R"({"x":)" + std::string(1000, '[')),
            "EOF while parsing a list at line 1 column 1005");
}

// Only records and lists that are decoded count toward the budget, one unit per opening bracket.
TEST(JsonRecordTest, NestingBudgetStopsAtTheBracket) {
  // Records and lists nested `prefixes` times around `innermost`.
  auto nested = [](int prefixes, std::string_view innermost) {
    std::string s;
    for (int i = 0; i < prefixes; ++i) s += R"({"c":[)";
    s += innermost;
    for (int i = 0; i < prefixes; ++i) s += "]}";
    return s;
  };
  // 127 brackets open at once are read; the 128th fails where it stands.
  EXPECT_TRUE(
      read_from_text<Node>(nested(62, R"({"c":[],"d":{"allowed":true,"reason":""}})")).has_value());
  // 63 prefixes open 126 brackets and the innermost {"c":[ adds two more, so its "[" is the 128th.
  const std::string too_deep = nested(63, R"({"c":[]})");
  // Finds the column of that 128th opening bracket: each prefix is 6 bytes, so 63 prefixes plus
  // the inner {"c":[ leave index at 384.
  std::size_t opens = 0, index = 0;
  // The loop stops just past that bracket, so index equals its 1-based column.
  for (; index < too_deep.size() && opens < 128; ++index) {
    opens += too_deep[index] == '[' || too_deep[index] == '{';
  }
  auto result = read_from_text<Node>(too_deep);
  ASSERT_FALSE(result.has_value());
  // The error names the bracket that went over the budget, not the end of the input.
  EXPECT_EQ(result.error().text(),
            "recursion limit exceeded at line 1 column " + std::to_string(index));
}

TEST(JsonRecordTest, NestedRecordsListsAndOptionalRecords) {
  // Keys may come in any order, and "d" may be null, an object, or absent; the third child
  // supplies a Decision in its array form inside an object-form Node.
  auto node =
      read_from_text<Node>(R"({"c":[{"c":[],"d":null},{"c":[],"d":{"allowed":true,"reason":"r"}},)"
                           R"({"d":[false,"p","q"],"c":[]}]})");
  // ASSERT stops the test here, so the indexed accesses below never run on a failed read.
  ASSERT_TRUE(node.has_value()) << node.error().text();
  ASSERT_EQ(node->children.size(), 3u);
  EXPECT_FALSE(node->children[0].decision.has_value());
  EXPECT_TRUE(node->children[1].decision->allowed);
  EXPECT_EQ(node->children[2].decision->profile_id, "p");
  EXPECT_EQ(node->children[2].decision->reason, "q");

  // A list field given an object is a type error; a nested record is checked for its own required
  // keys, and errors point into the nested text.
  const Case cases[] = {
      {R"({"c":{}})", "invalid type: map, expected a sequence at line 1 column 5"},
      {R"({"c":[{"c":[]},]})", "trailing comma at line 1 column 16"},
      {R"({"c":[{"c":[]} {}]})", "expected `,` or `]` at line 1 column 16"},
      {R"({"c":[{}]})", "missing field `c` at line 1 column 8"},
      {R"({"c":[{"d":{"allowed":true}}]})", "missing field `reason` at line 1 column 27"},
      {R"({"c":[)", "EOF while parsing a list at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto result = read_from_text<Node>(c.input);
    // A failed read is shown by its text so the row can be compared as a string.
    EXPECT_EQ(result ? "ok" : result.error().text(), c.expected) << c.input;
  }
}

TEST(JsonRecordTest, DecisionObjectAndArrayForms) {
  // In the array form a short list is reported with the count read so far at its closing bracket;
  // once three elements are read, anything but "]" is reported as trailing characters. Keys are
  // matched case-sensitively, so "Allowed" is skipped as unknown.
  const Case cases[] = {
      {R"({"allowed":false,"reason":"r"})", "ok"},
      {R"({"allowed":true,"profileId":null,"reason":"r"})", "ok"},
      {R"([false,null,"r"])", "ok"},
      {R"( [ true , "p" , "r" ] )", "ok"},
      {"[]", "invalid length 0, expected struct Decision with 3 elements at line 1 column 2"},
      {"[true]", "invalid length 1, expected struct Decision with 3 elements at line 1 column 6"},
      {R"([true,null])",
       "invalid length 2, expected struct Decision with 3 elements at line 1 column 11"},
      {R"([true,null,"r",1])", "trailing characters at line 1 column 16"},
      {R"([true,null,"r",])", "trailing comma at line 1 column 16"},
      {R"([true,null,"r" 1])", "trailing characters at line 1 column 16"},
      {R"([true,null,"r")", "EOF while parsing a list at line 1 column 14"},
      {R"([true,null,"r",)", "trailing characters at line 1 column 15"},
      {"[true null]", "expected `,` or `]` at line 1 column 7"},
      {"[true,]", "trailing comma at line 1 column 7"},
      {"[true,", "EOF while parsing a value at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"allowed":true})", "missing field `reason` at line 1 column 16"},
      {R"({"reason":"r"})", "missing field `allowed` at line 1 column 14"},
      {R"({"Allowed":true,"reason":"r"})", "missing field `allowed` at line 1 column 29"},
      {R"({"allowed":"true","reason":"x"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 17)"},
      {R"({"allowed":1,"reason":"x"})",
       "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"allowed":tru})", "expected ident at line 1 column 15"},
      {R"({"allowed":True})", "expected value at line 1 column 12"},
      {R"({"allowed":true,"profileId":5,"reason":"x"})",
       "invalid type: integer `5`, expected a string at line 1 column 29"},
      {R"({"allowed":true,"profileId":nul,"reason":"x"})", "expected ident at line 1 column 32"},
      {R"({"allowed":true,"reason":"x","reason":"y"})",
       "duplicate field `reason` at line 1 column 37"},
      {R"({"allowed":true,"reason":"x"}{})", "trailing characters at line 1 column 30"},
      {"5", "invalid type: integer `5`, expected struct Decision at line 1 column 1"},
      {"null", "invalid type: null, expected struct Decision at line 1 column 4"},
  };
  // Each row is reported with its input on failure.
  for (const Case& c : cases) EXPECT_EQ(decision_outcome(c.input), c.expected) << c.input;

  // An empty string for an optional field is a value, not absence.
  auto decision = read_from_text<Decision>(R"({"allowed":true,"profileId":"","reason":"r"})");
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->profile_id, "");  // An empty text is present.
  // The word null inside quotes is an ordinary string, and the omitted profileId stays empty.
  auto absent = read_from_text<Decision>(R"({"allowed":true,"reason":"null"})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->profile_id.has_value());
  EXPECT_EQ(absent->reason, "null");
}

TEST(JsonRecordTest, ArrayFormPassesOverDefaults) {
  // Packs port and name into the result so a success can be checked with one comparison.
  auto outcome = [](std::string_view input) {
    auto record = read_from_text<Defaulted>(input);
    return record ? "ok " + std::to_string(record->port) + " " + record->name
                  : record.error().text();
  };
  // Even with a default on the first field, the array form still requires two elements, and both
  // short arrays are rejected.
  EXPECT_EQ(outcome("[]"),
            "invalid length 1, expected struct Defaulted with 2 elements at line 1 column 2");
  EXPECT_EQ(outcome("[5]"),
            "invalid length 1, expected struct Defaulted with 2 elements at line 1 column 3");
  EXPECT_EQ(outcome(R"([5,"x"])"), "ok 5 x");
  // Object form with port missing takes the schema default 7, not the member's initializer 0.
  EXPECT_EQ(outcome(R"({"name":"x"})"), "ok 7 x");
}

// The byte reader rejects invalid UTF-8 in a kept string, in a string that is only quoted in a
// type error, and in a key, each reported at that string's closing quote. A string under an
// unknown key with the same byte was read as ok in the first table.
TEST(JsonRecordTest, BytesAndTextDifferOnlyInTheUtf8Check) {
  // The \xFF is byte 27 and its closing quote byte 28.
  const std::string input = "{\"allowed\":true,\"reason\":\"\xFF\"}";
  EXPECT_EQ(read_from_bytes<Decision>(input).error().text(),
            "invalid unicode code point at line 1 column 28");
  const std::string described = "{\"allowed\":\"\xFF\",\"reason\":\"\"}";
  EXPECT_EQ(read_from_bytes<Decision>(described).error().text(),
            "invalid unicode code point at line 1 column 14");
  const std::string key = "{\"\xFF\":1,\"allowed\":true,\"reason\":\"\"}";
  EXPECT_EQ(read_from_bytes<Decision>(key).error().text(),
            "invalid unicode code point at line 1 column 4");
}

TEST(JsonDescriptionTest, StringsAreEscapedForDisplay) {
  EXPECT_EQ(describe_string("a\"b\\c\t\r\n" + std::string(1, '\0') + "\x01\x7F\xCC\x81\xC3\xA9 /'"),
            R"(string "a\"b\\c\t\r\n\0\u{1}\u{7f}\u{301}é /'")");
  // Error messages quote the decoded string with the same escaping.
  EXPECT_EQ(decision_outcome(R"({"allowed":"\u0000\u001f\u00e9"})"),
            R"(invalid type: string "\0\u{1f}é", expected a boolean at line 1 column 31)");
}

TEST(JsonDescriptionTest, FloatsUseTheShortestRoundTripForm) {
  // Rows show the shortest digits that round-trip, ".0" kept on whole numbers, and plain notation
  // for magnitudes from 1e-5 up to below 1e16; outside that range the exponent is written with a
  // sign and no padding.
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.001, "0.001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {2.5e-7, "2.5e-7"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-5, "0.00001"},
      {9.99e-6, "9.99e-6"},
      {123456.789, "123456.789"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  // Each value is formatted on its own and compared with its expected text.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text);
}

TEST(JsonWriterTest, EscapesOnlyWhatJsonRequires) {
  // append_quoted adds to out, quotes included, so out starts empty to make the comparison exact.
  std::string out;
  append_quoted(out, "\"\\\t\x01\x7F/\xC3\xA9\b\f\n\r\x1F");
  EXPECT_EQ(out, "\"\\\"\\\\\\t\\u0001\x7F/\xC3\xA9\\b\\f\\n\\r\\u001f\"");
}

TEST(JsonWriterTest, CompactAndPrettyForms) {
  // Aggregate initialisation follows member declaration order: version, port, interval, manifest.
  const Settings settings{"0.1.5", 18444, 5, "https://h/update/update.json"};
  // Members are written in schema order without spaces.
  EXPECT_EQ(write_compact(settings),
            R"({"version":"0.1.5","localServicePort":18444,"pullIntervalMinutes":5,)"
            R"("updateManifest":"https://h/update/update.json"})");
  const Decision decision{true, std::nullopt, "r"};
  // The pretty form indents by two spaces, puts a space after each colon and has no final newline;
  // an empty optional is written as null rather than left out, and the object form is used even
  // though Decision also accepts arrays.
  EXPECT_EQ(write_pretty(decision),
            "{\n  \"allowed\": true,\n  \"profileId\": null,\n  \"reason\": \"r\"\n}");
  EXPECT_EQ(write_compact(decision), R"({"allowed":true,"profileId":null,"reason":"r"})");
}

}  // namespace
}  // namespace zelvorin::json
