// Gunzipping a body while it arrives.
//
// The HTTPS client decodes a body itself instead of leaving it to libcurl,
// because it decodes only the coding names "gzip" and "x-gzip" spelled
// exactly so, where libcurl would fold letter case.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "zelvorin/chained_error.h"

namespace zelvorin::platform {

// Decodes a gzip stream given in pieces. Several gzip members in a row (a
// valid gzip file) decode one after the other. Not copyable: it owns zlib's
// state.
class GzipDecoder {
 public:
  // The largest piece that next() gives.
  static constexpr std::size_t kPieceSize = 8192;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Hands the decoder the next bytes of the stream. The decoder reads them
  // in place. Requires: `input` stays valid until next() gives an empty
  // piece, and the bytes given before have all been decoded (next() gave an
  // empty piece since).
  void feed(std::string_view input);

  // Decodes the next piece of at most kPieceSize bytes from the input fed so
  // far; an empty piece once that input is used up. The piece stays valid
  // until the next call. Errors: a corrupt stream, with zlib's reason; what
  // was decoded before the fault comes first, as a piece of its own.
  Result<std::string_view> next();

  // Checks that the stream ended with a complete member. A stream of no bytes
  // at all is complete. Errors: "truncated gzip stream".
  Status finish() const;

 private:
  z_stream stream_{};
  bool ready_ = false;                   // inflateInit2 succeeded.
  bool in_member_ = false;               // Bytes of a member seen, its end not yet.
  bool output_pending_ = false;          // The last piece filled the buffer.
  std::optional<ChainedError> corrupt_;  // Found, to be reported next.
  std::array<unsigned char, kPieceSize> out_{};
};

}  // namespace zelvorin::platform
