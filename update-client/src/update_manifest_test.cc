/*
 * Tests how update manifests are read from JSON text, in both the keyed object form and the
 * positional array form, for the manifest, its component list and its signature block. The helpers
 * build manifest text around a components value and reduce each read to "ok" or to the reader's
 * error text, whose line and column are part of what is compared. Most tests run a table of Case
 * pairs through one helper. Any change to the text the helpers build shifts the expected columns.
 */
#include "zelvorin/update_client/update_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "zelvorin/json/document.h"

namespace zelvorin::update_client {
namespace {

// A well-formed component entry for this client, and one for another.
constexpr std::string_view kEntry =
    R"({"name":"nurelzelvorin-client-gpo","version":"0.1.6","installerUrl":"https://h/p/setup.exe",)"
    R"("updateUrl":null,"sha256":"ab","codeSignRequired":true})";
// The array form of a component: name, version, installerUrl, a null updateUrl, sha256 and
// codeSignRequired, in that order.
constexpr std::string_view kOtherEntry = R"(["other","1.0.0","u",null,"cd",false])";

// The four required strings come first, then `components` and then `extra`, so `extra` must start
// with its own comma. The result for "[]" is 118 characters long, which is why " x" after it is
// reported at column 120.
std::string manifest_with(std::string_view components, std::string_view extra = "") {
  return R"({"apiVersion":"1.0","manifestVersion":"12","channel":"stable",)"
         R"("publishedAtUtc":"2026-06-01T09:30:00Z","components":)" +
         std::string(components) + std::string(extra) + "}";
}

// A manifest cut off after `extra`, before its closing brace.
std::string unclosed(std::string_view extra) {
  // Dropping the final "}" makes the text end right after `extra`, so the reader runs out of input
  // inside the object.
  std::string text = manifest_with("[]", extra);
  text.pop_back();
  return text;
}

// The read's outcome: "ok", or the reader's error text with its position.
std::string outcome(std::string_view text) {
  auto read = decode_update_manifest_json(text);
  return read ? "ok" : read.error().display();
}

std::string signature_outcome(std::string_view text) {
  auto read = json::read_from_text<SignatureBlock>(text);
  return read ? "ok" : read.error().text();
}

// Reads `text` as the value of the components member.
std::string list_outcome(std::string_view text) {
  // Reads the list straight from the text with no manifest around it, so the columns in the
  // component cases count from the list's opening "[".
  json::Reader reader(text, json::Reader::Input::kText);
  std::vector<UpdateComponent> list;
  // Text left after a well-formed list fails the read just as a malformed list does, so "ok" means
  // the whole input was consumed.
  if (json::read_value(reader, list) && reader.end_of_input()) return "ok";
  return reader.take_error().text();
}

struct Case {
  std::string input;
  std::string expected;
};

// Both forms must decode to equal records, so neither form may carry something the other lacks.
TEST(UpdateManifestTest, ReadsTheExampleInBothForms) {
  const std::string object_form = manifest_with("[" + std::string(kEntry) + "]",
                                                R"(,"releaseMetadataUrl":null,"signature":null)");
  auto read = decode_update_manifest_json(object_form);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->api_version, "1.0");
  EXPECT_EQ(read->manifest_version, "12");
  EXPECT_EQ(read->channel, "stable");
  EXPECT_EQ(read->published_at_utc, "2026-06-01T09:30:00Z");
  ASSERT_EQ(read->components.size(), 1u);
  const UpdateComponent expected{
      "nurelzelvorin-client-gpo", "0.1.6", "https://h/p/setup.exe", std::nullopt, "ab", true};
  EXPECT_EQ(read->components[0], expected);
  // gpoConfigUrl is absent from the object text entirely, yet it still reads as empty, like the
  // two members given as null.
  EXPECT_FALSE(read->release_metadata_url || read->gpo_config_url || read->signature);

  // The array form is positional: the four required strings, the components, then
  // releaseMetadataUrl, gpoConfigUrl and signature.
  const std::string array_form = R"(["1.0","12","stable","2026-06-01T09:30:00Z",[)" +
                                 std::string(kEntry) + "],null,null,null]";
  auto from_array = decode_update_manifest_json(array_form);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().display();
  EXPECT_EQ(*from_array, *read);
}

// With every optional member present, each element of the array form lands
// in its own field: the two addresses, then the signature block.
TEST(UpdateManifestTest, ArrayFormPlacesEveryOptionalMember) {
  const std::string array_form =
      R"(["1.0","12","stable","2026-06-01T09:30:00Z",[],"https://h/notes","https://h/gpo",)"
      R"(["RS256","k1","c2ln"]])";
  auto from_array = decode_update_manifest_json(array_form);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().display();
  EXPECT_EQ(from_array->release_metadata_url, "https://h/notes");
  EXPECT_EQ(from_array->gpo_config_url, "https://h/gpo");
  EXPECT_EQ(from_array->signature, (SignatureBlock{"RS256", "k1", "c2ln"}));

  // Here the keys come in a different order from the array positions, and the key id is spelled
  // "key_id". The record still matches, so member order is irrelevant in the object form.
  auto from_object = decode_update_manifest_json(manifest_with(
      "[]", R"(,"signature":{"algorithm":"RS256","key_id":"k1","valueBase64":"c2ln"},)"
            R"("gpoConfigUrl":"https://h/gpo","releaseMetadataUrl":"https://h/notes")"));
  ASSERT_TRUE(from_object.has_value()) << from_object.error().display();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(UpdateManifestTest, ManifestRules) {
  // A missing field is reported where the object closes. For the "ApiVersion" case the closing
  // brace is character 90, which gives column 90.
  const Case cases[] = {
      // Required keys only, optional members null, empty or absent.
      {manifest_with("[ ]"), "ok"},
      {manifest_with("[]", R"(,"releaseMetadataUrl":"","gpoConfigUrl":null)"), "ok"},
      // Any apiVersion text reads here; the fetch rejects it later.
      {R"({"apiVersion":"","manifestVersion":"","channel":"","publishedAtUtc":"","components":[]})",
       "ok"},
      {R"({"apiVersion":1.0,"manifestVersion":"","channel":"","publishedAtUtc":"","components":[]})",
       "invalid type: floating point `1.0`, expected a string at line 1 column 17"},
      // Other keys, also near-misses of the field names, are skipped.
      {manifest_with("[]", R"(,"ApiVersion":{"a":[1,{}]},"api_version":2)"), "ok"},
      {R"({"ApiVersion":"1.0","manifestVersion":"","channel":"","publishedAtUtc":"","components":[]})",
       "missing field `apiVersion` at line 1 column 90"},
      {manifest_with("[]", R"(,"x":1,"x":2)"), "ok"},
      // Repeated fields, even null or equal, fail where they stand.
      {manifest_with("[]", R"(,"signature":null,"signature":null)"),
       "duplicate field `signature` at line 1 column 146"},
      {R"({"channel":"a","channel":"a"})", "duplicate field `channel` at line 1 column 24"},
      {R"({"apiVersion":"1.0","manifestVersion":"1","publishedAtUtc":"p"})",
       "missing field `channel` at line 1 column 63"},
      // components must be an array.
      {manifest_with("null"), "invalid type: null, expected a sequence at line 1 column 119"},
      {manifest_with("{}"), "invalid type: map, expected a sequence at line 1 column 115"},
      // The array form: eight elements exactly.
      {R"(["1.0","12","s","p",[],null,null])",
       "invalid length 7, expected struct UpdateManifest with 8 elements at line 1 column 33"},
      {"[]", "invalid length 0, expected struct UpdateManifest with 8 elements at line 1 column 2"},
      {R"(["1.0","12","s","p",[],null,null,null,1])", "trailing characters at line 1 column 39"},
      // The document itself.
      {"null", "invalid type: null, expected struct UpdateManifest at line 1 column 4"},
      {R"("m")", R"(invalid type: string "m", expected struct UpdateManifest at line 1 column 3)"},
      {"true", "invalid type: boolean `true`, expected struct UpdateManifest at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {manifest_with("[]") + " \n", "ok"},
      {manifest_with("[]") + " x", "trailing characters at line 1 column 120"},
  };
  // Streaming the input names the failing case, since one table check covers every row.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(UpdateManifestTest, ComponentListAndEntries) {
  const std::string entry(kEntry);
  // When a field has the wrong type, that error is reported at its value, before any required
  // field is found missing; several cases rely on this to test one field in isolation.
  const Case cases[] = {
      {"[" + entry + "," + std::string(kOtherEntry) + "]", "ok"},
      {"[" + entry + ",]", "trailing comma at line 1 column 150"},
      {"[" + entry + " " + entry + "]", "expected `,` or `]` at line 1 column 150"},
      {"[" + entry, "EOF while parsing a list at line 1 column 148"},
      {"[null]", "invalid type: null, expected struct UpdateComponent at line 1 column 5"},
      {R"(["x"])",
       R"(invalid type: string "x", expected struct UpdateComponent at line 1 column 4)"},
      {"[7]", "invalid type: integer `7`, expected struct UpdateComponent at line 1 column 2"},
      // Missing fields, named in declaration order.
      {R"([{"name":"n","version":"v","installerUrl":"u","sha256":"s"}])",
       "missing field `codeSignRequired` at line 1 column 59"},
      {R"([{"name":"n","installerUrl":"u","codeSignRequired":true}])",
       "missing field `version` at line 1 column 56"},
      {"[{}]", "missing field `name` at line 1 column 3"},
      {R"([{"Name":"n","version":"v","installerUrl":"u","sha256":"s","codeSignRequired":true}])",
       "missing field `name` at line 1 column 83"},
      // updateUrl absent or null; codeSignRequired strictly a boolean.
      {R"([{"name":"n","version":"v","installerUrl":"u","sha256":"s","codeSignRequired":false}])",
       "ok"},
      {R"([{"codeSignRequired":"true"}])",
       R"(invalid type: string "true", expected a boolean at line 1 column 27)"},
      {R"([{"codeSignRequired":1}])",
       "invalid type: integer `1`, expected a boolean at line 1 column 22"},
      {R"([{"codeSignRequired":null}])",
       "invalid type: null, expected a boolean at line 1 column 25"},
      {R"([{"updateUrl":null,"updateUrl":"u"}])",
       "duplicate field `updateUrl` at line 1 column 30"},
      {R"([{"sha256":"a","sha256":])", "duplicate field `sha256` at line 1 column 23"},
      // The array form: six values, the fourth may be null but not left out.
      {R"([["n","v","u",null,"s",true]])", "ok"},
      {R"([["n","v","u",null,"s"]])",
       "invalid length 5, expected struct UpdateComponent with 6 elements at line 1 column 23"},
      {"[[]]",
       "invalid length 0, expected struct UpdateComponent with 6 elements at line 1 column 3"},
      {R"([["n","v","u",null,"s",true,1]])", "trailing characters at line 1 column 29"},
      {R"([["n","v","u",null,"s",true,]])", "trailing comma at line 1 column 29"},
      {R"([["","","",null,"",false]])", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_outcome(c.input), c.expected) << c.input;
  }
}

// Equal entries are not merged, and the entries keep the order they had in the text.
TEST(UpdateManifestTest, ListKeepsOrderAndDuplicates) {
  const std::string list =
      "[" + std::string(kEntry) + "," + std::string(kOtherEntry) + "," + std::string(kEntry) + "]";
  auto read = decode_update_manifest_json(manifest_with(list));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_EQ(read->components.size(), 3u);
  EXPECT_EQ(read->components[1].name, "other");
  EXPECT_FALSE(read->components[1].code_sign_required);
  EXPECT_EQ(read->components[0], read->components[2]);
}

// One entry that lacks a field fails the whole read. The column counts from the start of the
// manifest, past the two good entries, not from the start of the list.
TEST(UpdateManifestTest, OneBadEntryRejectsTheWholeManifest) {
  const std::string list =
      "[" + std::string(kEntry) + "," + std::string(kOtherEntry) + R"(,{"name":"x"}])";
  EXPECT_EQ(outcome(manifest_with(list)), "missing field `version` at line 1 column 314");
}

TEST(UpdateManifestTest, SignatureBlock) {
  // keyId may be missing, null, or spelled either "key_id" or "keyId". The text of valueBase64 is
  // not checked at this stage, which is why "not base64!" still reads as "ok".
  const Case cases[] = {
      {R"({"algorithm":"x","valueBase64":"y"})", "ok"},
      {R"({"algorithm":"x","key_id":null,"valueBase64":"y"})", "ok"},
      {R"({"algorithm":"x","keyId":"k","valueBase64":"not base64!"})", "ok"},
      {"{}", "missing field `algorithm` at line 1 column 2"},
      {R"({"valueBase64":"y"})", "missing field `algorithm` at line 1 column 19"},
      {R"({"algorithm":"x"})", "missing field `valueBase64` at line 1 column 17"},
      {R"({"algorithm":"x","key_id":null,"key_id":"k","valueBase64":"y"})",
       "duplicate field `key_id` at line 1 column 39"},
      {R"({"algorithm":1,"valueBase64":"y"})",
       "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"(["x",null,"y"])", "ok"},
      {R"(["x","k","y"])", "ok"},
      {"[]", "invalid length 0, expected struct SignatureBlock with 3 elements at line 1 column 2"},
      {R"(["x"])",
       "invalid length 2, expected struct SignatureBlock with 3 elements at line 1 column 5"},
      {R"(["x",null])",
       "invalid length 2, expected struct SignatureBlock with 3 elements at line 1 column 10"},
      {R"(["x",null,"y","z"])", "trailing characters at line 1 column 15"},
      {R"("s")", R"(invalid type: string "s", expected struct SignatureBlock at line 1 column 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(signature_outcome(c.input), c.expected) << c.input;

  // In the array form a string in the middle position becomes the key id.
  auto keyed = json::read_from_text<SignatureBlock>(R"(["x","k","y"])");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(*keyed, (SignatureBlock{"x", "k", "y"}));
}

// Read through the whole manifest, these errors carry columns counted from the start of the
// manifest text. A broken literal fails as text, before any type check.
TEST(UpdateManifestTest, SignatureMember) {
  const Case cases[] = {
      {manifest_with("[]", R"(,"signature":{"algorithm":"x","valueBase64":"y"})"), "ok"},
      {manifest_with("[]", R"(,"signature":"s")"),
       R"(invalid type: string "s", expected struct SignatureBlock at line 1 column 133)"},
      {manifest_with("[]", R"(,"signature":nul})"), "expected ident at line 1 column 134"},
      {unclosed(R"(,"signature":nu)"), "EOF while parsing a value at line 1 column 132"},
      {unclosed(R"(,"signature":)"), "EOF while parsing a value at line 1 column 130"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;

  // A well-formed block changes nothing else in the record.
  auto signed_manifest =
      decode_update_manifest_json(manifest_with("[]", R"(,"signature":["RS256",null,"c2ln"])"));
  auto plain = decode_update_manifest_json(manifest_with("[]"));
  ASSERT_TRUE(signed_manifest.has_value() && plain.has_value());
  EXPECT_EQ(signed_manifest->signature, (SignatureBlock{"RS256", std::nullopt, "c2ln"}));
  // With the signature cleared the two records compare equal, which shows the block touches no
  // other field.
  signed_manifest->signature.reset();
  EXPECT_EQ(*signed_manifest, *plain);
}

}  // namespace
}  // namespace zelvorin::update_client
