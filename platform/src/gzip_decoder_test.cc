#include "gzip_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "testing/https_test_server.h"

namespace zelvorin::platform {
namespace {

struct Decoded {
  std::string text;
  std::string error;  // The display text of the first error, if any.
  std::size_t largest_piece = 0;
};

// Feeds `stream` to a decoder `feed_size` bytes at a time, then finishes it.
Decoded decode(std::string_view stream, std::size_t feed_size) {
  Decoded out;
  GzipDecoder decoder;
  for (std::size_t at = 0; at < stream.size(); at += feed_size) {
    decoder.feed(stream.substr(at, feed_size));
    for (;;) {
      Result<std::string_view> piece = decoder.next();
      if (!piece) {
        out.error = piece.error().display();
        return out;
      }
      if (piece->empty()) break;
      out.largest_piece = std::max(out.largest_piece, piece->size());
      out.text += *piece;
    }
  }
  if (Status done = decoder.finish(); !done) out.error = done.error().display();
  return out;
}

TEST(GzipDecoderTest, DecodesWholeStreamsAndRefusesBrokenOnes) {
  using testing::gzip;
  const std::string hello = gzip("hello, world");
  std::string corrupt = hello;
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  const std::string zeros(1 << 20, '\0');

  struct Case {
    std::string name, stream;
    std::size_t feed_size;
    std::optional<std::string> text;  // Unchecked when what comes out is garbage.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"byte by byte", hello, 1, "hello, world", ""},
      {"two members in a row", gzip("one ") + gzip("two"), 7, "one two", ""},
      // Far more output than input: the decoder must keep handing out what
      // zlib holds after the input is used up.
      {"1 MiB of zeros in one feed", gzip(zeros), 1 << 20, zeros, ""},
      {"no bytes at all", "", 1, "", ""},
      {"cut before the trailer", hello.substr(0, hello.size() - 4), 5, "hello, world",
       "truncated gzip stream"},
      {"cut inside the data", hello.substr(0, 12), 64, std::nullopt, "truncated gzip stream"},
      {"a flipped bit", corrupt, 64, std::nullopt, "corrupt gzip stream"},
      {"bytes after the member", hello + "junk", 64, "hello, world", "corrupt gzip stream"},
      {"plain text", "hello, world", 64, "", "corrupt gzip stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = decode(c.stream, c.feed_size);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(decoded.error, "");
    } else {
      EXPECT_TRUE(decoded.error.starts_with(c.error_prefix)) << decoded.error;
    }
    if (c.text) {
      EXPECT_EQ(decoded.text, *c.text);
    }
    EXPECT_LE(decoded.largest_piece, GzipDecoder::kPieceSize);
  }
}

}  // namespace
}  // namespace zelvorin::platform
