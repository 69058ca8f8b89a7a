#include "ql_geo/bin_encoding/bin_encoding.hpp"

#include <algorithm>
#include <span>

#include "ql_base/base64/base64.hpp"
#include "ql_base/deflate/inflate.hpp"
#include "ql_geo/bin_encoding/bin_encoding_decode.hpp"

namespace ql_geo::bin_encoding {

namespace b64 = ql_base::base64;
using ql_base::deflate::Inflater;

namespace {

GeoError base64_error(const b64::Fault& f) { return GeoError::invalid_base64(f.message()); }

std::expected<std::vector<std::uint8_t>, GeoError> decode_raw(std::string_view text, std::uint64_t limit) {
  const auto size = raw_decoded_size(text, limit);
  if (!size) return std::unexpected(size.error());
  std::vector<std::uint8_t> out(*size);
  if (auto ok = raw_decode_into(text, out.data()); !ok) return std::unexpected(ok.error());
  return out;
}

// How much the next decoder call may write: one step, never past the limit, but at least one
// byte once the limit is reached so that any further output is noticed.
std::size_t allowance(std::size_t produced_so_far, std::uint64_t limit) {
  if (produced_so_far >= limit) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kInflateStep, limit - produced_so_far));
}

std::expected<std::vector<std::uint8_t>, GeoError> decode_deflate(std::string_view text, std::uint64_t limit) {
  using Status = Inflater::Status;
  namespace bd = bin_encoding_decode;

  const auto shape = b64::layout(text);
  if (!shape) return std::unexpected(base64_error(shape.error()));
  // Chunks are decoded one by one, so a stray "=" inside the text must be caught up front: it
  // would otherwise read as the padding of its chunk.
  const std::size_t eq = text.substr(0, text.size() - shape->padding).find('=');
  if (eq != std::string_view::npos) return std::unexpected(base64_error(b64::Fault::invalid_symbol('=', eq)));

  Inflater inflater(Inflater::Format::Zlib);
  std::vector<std::uint8_t> out;
  std::uint8_t compressed[kTextChunk / 4 * 3];
  std::uint8_t step_out[kInflateStep];
  bool ended = false;

  // Handles a decoder result shared by both loops; returns an error, or nothing to go on.
  auto settle = [&](const Inflater::Step& r) -> std::expected<void, GeoError> {
    if (r.status == Status::Corrupt) return std::unexpected(GeoError::inflate_failed(inflater.error()));
    if (r.status == Status::NeedDictionary)
      return std::unexpected(GeoError::inflate_failed("zlib stream requires an unsupported preset dictionary"));
    return bd::append_bounded(out, std::span<const std::uint8_t>(step_out, r.produced), limit);
  };

  for (std::size_t at = 0; at < text.size(); at += kTextChunk) {
    const std::string_view chunk = text.substr(at, kTextChunk);
    const auto chunk_shape = b64::layout(chunk);
    if (!chunk_shape) return std::unexpected(base64_error(chunk_shape.error()));
    if (chunk_shape->decoded_size > sizeof compressed)
      return std::unexpected(GeoError::inflate_failed("fixed compressed scratch was too small for a base64 chunk"));
    if (auto ok = b64::decode_into(chunk, compressed); !ok) return std::unexpected(base64_error(ok.error()));
    // Text after the end of the stream is still checked as Base64, its bytes ignored.
    if (ended) continue;

    std::span<const std::uint8_t> input(compressed, chunk_shape->decoded_size);
    for (;;) {
      const std::size_t room = allowance(out.size(), limit);
      const auto r = inflater.step(input, std::span<std::uint8_t>(step_out, room));
      input = input.subspan(r.consumed);
      if (auto ok = settle(r); !ok) return std::unexpected(ok.error());
      if (r.status == Status::StreamEnd) {
        ended = true;
        break;
      }
      if (r.status == Status::Stalled) {
        if (r.produced == 0 && input.empty()) break;  // wants the next chunk
        return std::unexpected(GeoError::inflate_failed("stream decoder made no input or output progress"));
      }
      if (input.empty() && r.produced < room) break;
      if (r.consumed == 0 && r.produced == 0)
        return std::unexpected(GeoError::inflate_failed("stream decoder made no input or output progress"));
    }
  }

  // The text is used up: drain what the decoder still holds until the stream ends.
  while (!ended) {
    const std::size_t room = allowance(out.size(), limit);
    const auto r = inflater.step({}, std::span<std::uint8_t>(step_out, room));
    if (auto ok = settle(r); !ok) return std::unexpected(ok.error());
    if (r.status == Status::StreamEnd) break;
    if (r.produced == 0)
      return std::unexpected(GeoError::inflate_failed("stream decoder made no progress at end of input"));
  }
  return out;
}

}  // namespace

std::expected<std::size_t, GeoError> raw_decoded_size(std::string_view text, std::uint64_t limit) {
  const auto shape = b64::layout(text);
  if (!shape) return std::unexpected(base64_error(shape.error()));
  if (shape->decoded_size > limit) return std::unexpected(GeoError::decoded_bytes_limit(shape->decoded_size, limit));
  return shape->decoded_size;
}

std::expected<void, GeoError> raw_decode_into(std::string_view text, std::uint8_t* out) {
  if (auto ok = b64::decode_into(text, out); !ok) return std::unexpected(base64_error(ok.error()));
  return {};
}

std::expected<std::vector<std::uint8_t>, GeoError> decode_blob(std::string_view text, Encoding encoding) {
  return decode_blob(text, encoding, MAX_INFLATED_BYTES);
}

std::expected<std::vector<std::uint8_t>, GeoError> decode_blob(std::string_view text, Encoding encoding,
                                                               std::uint64_t limit) {
  return encoding == Encoding::Raw ? decode_raw(text, limit) : decode_deflate(text, limit);
}

}  // namespace ql_geo::bin_encoding
