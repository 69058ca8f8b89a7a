// One feature record of a map-data file written as a GeoJSON Feature: {"type":"Feature",
// "properties":{...},"geometry":{...}}. Properties come first (named and typed by the header's
// columns), then the geometry with x and y only, through one text buffer reused for every
// feature. Coordinates are written as the JSON reader would write them back: integral values as
// integers, others in the rendered number form, -0.0 as "-0.0". A coordinate that is not finite
// leaves the geometry text unreadable, and the reader's own message is the error.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_geodata/fgb/error.hpp"
#include "ql_geodata/fgb/feature_generated.h"
#include "ql_geodata/fgb/header.hpp"
#include "ql_geodata/fgb/verify.hpp"
#include "ql_geodata/fgb_props/property_collector.hpp"

namespace ql_geodata::fgb {

// A decode failure: a reader or decoder error, or a geometry text the JSON reader refused.
using DecodeError = std::variant<FgbError, ql_base::json::Error>;
// "flatgeobuf decode: {text}" or "decoded JSON invalid: {reader message}".
std::string decode_message(const DecodeError& error);

// The caller's bounds on one decoding call: the document written, and the tables all feature
// verifications may visit together (tables shared through offsets would otherwise cost far more
// than their bytes).
struct DecodeLimits {
  std::uint64_t max_output_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t table_budget = std::numeric_limits<std::uint64_t>::max();
  // What the bindings pass for an input of `bytes` bytes: 256 MiB of text plus eight bytes per
  // input byte, and a million tables plus one per four input bytes.
  static DecodeLimits for_input(std::uint64_t bytes) noexcept {
    return {(std::uint64_t{256} << 20) + 8 * bytes, 1'000'000 + bytes / 4};
  }
};

FgbError output_limit(std::uint64_t limit);

// A decoded document written as ordered pieces of fixed size, each sized once when it is begun:
// the text never grows by doubling and is never copied whole, so the caller can place the pieces
// straight into its result (and let each go once it is placed). A write may run across pieces.
class TextPieces {
 public:
  static constexpr std::size_t kFirstPiece = std::size_t{64} << 10;
  static constexpr std::size_t kPiece = std::size_t{4} << 20;

  void append(std::string_view text);
  void append(char c) { append(std::string_view(&c, 1)); }
  std::uint64_t size() const noexcept { return size_; }
  // The pieces in order (the last one may be short); the sink is left empty.
  std::vector<std::string> take() noexcept;

 private:
  std::vector<std::string> pieces_;
  std::uint64_t size_ = 0;
};

struct FeatureExtent {
  bool has_coordinates = false;  // false for a GeometryCollection
  bool any = false;              // a position was written
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

class FeatureWriter {
 public:
  FeatureWriter(const HeaderView& header, const DecodeLimits& limits);

  // `record`: the size-prefixed Feature buffer (its four length bytes first). Decodes it and
  // answers its extent; the Feature object is kept until `write` places it.
  std::expected<FeatureExtent, DecodeError> read(std::span<const std::uint8_t> record);
  // Whether the Feature object last read, after `separator`, stays within the output limit.
  std::expected<void, DecodeError> fits(const TextPieces& out, std::string_view separator) const;
  // Places the Feature object last read after `separator`, the output limit checked first.
  std::expected<void, DecodeError> write(TextPieces& out, std::string_view separator);

 private:
  std::expected<void, DecodeError> geometry(const schema::Geometry* g, std::string& text, FeatureExtent& extent);

  schema::GeometryType header_type_;
  DecodeLimits limits_;
  Verifier verifier_;
  fgb_props::PropertyCollector collector_;
  std::string geom_;  // reused for every feature
  std::string head_;  // the Feature object up to its geometry, reused likewise
  std::vector<std::uint64_t> aligned_;  // a record copied to an 8-byte boundary when it is not on one
  struct Frame {
    const flatbuffers::Vector<flatbuffers::Offset<schema::Geometry>>* parts;
    std::uint32_t next;
  };
  std::vector<Frame> stack_;
};

}  // namespace ql_geodata::fgb
