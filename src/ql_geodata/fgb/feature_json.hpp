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

// Sizes the document once for an input of `input_bytes` (the text of a feature takes about one
// and a half times its record), with its pages brought in on the pool: growing a document of
// hundreds of megabytes by doubling would copy it and fault its pages in one by one.
void reserve_output(std::string& out, std::uint64_t input_bytes, const DecodeLimits& limits);

struct FeatureExtent {
  bool has_coordinates = false;  // false for a GeometryCollection
  bool any = false;              // a position was written
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

class FeatureWriter {
 public:
  FeatureWriter(const HeaderView& header, const DecodeLimits& limits);

  // `record`: the size-prefixed Feature buffer (its four length bytes first). Appends the
  // Feature object to `out`.
  std::expected<FeatureExtent, DecodeError> append(std::span<const std::uint8_t> record, std::string& out);

 private:
  std::expected<void, DecodeError> geometry(const schema::Geometry* g, std::string& text, FeatureExtent& extent);

  schema::GeometryType header_type_;
  DecodeLimits limits_;
  Verifier verifier_;
  fgb_props::PropertyCollector collector_;
  std::string geom_;  // reused for every feature
  std::vector<std::uint64_t> aligned_;  // a record copied to an 8-byte boundary when it is not on one
  struct Frame {
    const flatbuffers::Vector<flatbuffers::Offset<schema::Geometry>>* parts;
    std::uint32_t next;
  };
  std::vector<Frame> stack_;
};

}  // namespace ql_geodata::fgb
