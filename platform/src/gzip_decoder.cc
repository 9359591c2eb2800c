#include "gzip_decoder.h"

#include <string>

namespace zelvorin::platform {
namespace {

// 15 window bits (the largest, which any gzip stream fits) plus 16: expect
// the gzip wrapper, not zlib's.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

GzipDecoder::GzipDecoder() { ready_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

void GzipDecoder::feed(std::string_view input) {
  // zlib never writes through next_in; its type is only older than const.
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
}

Result<std::string_view> GzipDecoder::next() {
  if (!ready_) return fail(ChainedError::message("cannot set up gzip decoding"));
  if (corrupt_) return fail(*corrupt_);
  stream_.next_out = out_.data();
  stream_.avail_out = static_cast<uInt>(out_.size());
  // Loop until some output is made or nothing more can be: a member's header
  // and trailer take input and give nothing.
  while (stream_.avail_in > 0 || output_pending_) {
    if (!in_member_) {
      if (stream_.avail_in == 0) break;
      // A new member begins after the end of the previous one.
      if (inflateReset(&stream_) != Z_OK) {
        return fail(ChainedError::message("cannot reset gzip decoding"));
      }
      in_member_ = true;
    }
    const int result = inflate(&stream_, Z_NO_FLUSH);
    // A full output buffer may leave decoded bytes inside zlib, to be
    // collected by the next call even when no input is left.
    output_pending_ = stream_.avail_out == 0;
    if (result == Z_STREAM_END) {
      in_member_ = false;
      output_pending_ = false;
    } else if (result == Z_BUF_ERROR) {
      break;  // No progress possible until more input comes.
    } else if (result != Z_OK) {
      corrupt_ = ChainedError::message(std::string("corrupt gzip stream: ") +
                                       (stream_.msg != nullptr ? stream_.msg : "inflate failed"));
      if (stream_.avail_out == out_.size()) return fail(*corrupt_);
      output_pending_ = false;
      break;  // Hand out what came before the fault first.
    }
    if (stream_.avail_out < out_.size()) break;
  }
  return std::string_view(reinterpret_cast<const char*>(out_.data()),
                          out_.size() - stream_.avail_out);
}

Status GzipDecoder::finish() const {
  if (in_member_) return fail(ChainedError::message("truncated gzip stream"));
  return {};
}

}  // namespace zelvorin::platform
