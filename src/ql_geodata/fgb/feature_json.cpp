/*
 * Turns one verified feature record into the text of a GeoJSON Feature and keeps that text within
 * a byte limit. `read` verifies the size-prefixed record, loads its properties into the collector,
 * renders the geometry into `geom_` and the properties into `head_`, and returns the extent.
 * `write` then checks the limit and appends separator, head, geometry and a closing brace to a
 * `TextPieces` sink, which grows by adding pieces rather than by reallocating. Geometry
 * collections are walked with `stack_` rather than by recursion. The geometry text is parsed back
 * only when a non-finite coordinate was written.
 */
#include "ql_geodata/fgb/feature_json.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geodata::fgb {

namespace {

using schema::GeometryType;

// Any type not listed here, Unknown included, gives nullptr, and `one` then reports the numeric
// type as unsupported.
const char* type_name(GeometryType t) {
  switch (t) {
    case GeometryType::Point: return "Point";
    case GeometryType::LineString: return "LineString";
    case GeometryType::Polygon: return "Polygon";
    case GeometryType::MultiPoint: return "MultiPoint";
    case GeometryType::MultiLineString: return "MultiLineString";
    case GeometryType::MultiPolygon: return "MultiPolygon";
    case GeometryType::GeometryCollection: return "GeometryCollection";
    default: return nullptr;
  }
}

FgbError geometry_error(std::string detail) { return FgbError("processing geometry `" + detail + "`"); }

// Writes a coordinate as the JSON reader would write it back after reading it.
inline void push_coord(std::string& out, double v, bool& finite) {
  // Non-finite values become the bare tokens NaN, inf or -inf. Clearing `finite` makes `geometry`
  // parse the text once it is finished.
  if (!std::isfinite(v)) {
    finite = false;
    out += std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    return;
  }
  // Integral values other than -0.0 are written without a fraction; for example 3.0 becomes "3". A
  // -0.0 falls through to the rendered form.
  if (v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    // These bounds are -2^63 inclusive and 2^63 exclusive, the exact range of int64, so the cast
    // is defined for every value that passes.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      ql_base::numtext::push_i64(out, static_cast<std::int64_t>(v));
      return;
    }
    // Integral values in [2^63, 2^64) go through u64. Larger ones, such as 1e20, and all values
    // below -2^63 fall through to the rendered form.
    if (v > 0 && v < 18446744073709551616.0) {
      ql_base::numtext::push_u64(out, static_cast<std::uint64_t>(v));
      return;
    }
  }
  ql_base::numtext::push_rendered(out, v);
}

// `pairs` is half the length of `xy`. `xy` may be null, and then `pairs` is 0.
struct Coords {
  const flatbuffers::Vector<double>* xy;
  std::uint32_t pairs;
};

}  // namespace

std::string decode_message(const DecodeError& error) {
  if (auto* f = std::get_if<FgbError>(&error)) return "flatgeobuf decode: " + f->message();
  return "decoded JSON invalid: " + std::get<ql_base::json::Error>(error).message();
}

FgbError output_limit(std::uint64_t limit) {
  return FgbError("decoded features exceed the output limit of " + std::to_string(limit) + " bytes");
}

void TextPieces::append(std::string_view text) {
  while (!text.empty()) {
    // A new piece starts only when there is none or the last one is full. Earlier pieces are never
    // touched again.
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      // Pieces double from a small first one up to kPiece, so a short document costs little.
      const std::size_t last = pieces_.empty() ? 0 : pieces_.back().capacity();
      std::string piece;
      piece.reserve(std::clamp(2 * last, kFirstPiece, kPiece));
      pieces_.push_back(std::move(piece));
    }
    std::string& piece = pieces_.back();
    // The amount taken is capped at the piece's spare capacity, so `append` never reallocates a
    // piece. The rest of the text goes to a new piece on the next pass.
    const std::size_t take = std::min(text.size(), piece.capacity() - piece.size());
    piece.append(text.data(), take);
    text.remove_prefix(take);
    // `size_` is the total over all pieces, and `fits` compares it with the output limit.
    size_ += take;
  }
}

// Returns the pieces in order and leaves the sink empty with a size of 0, ready for reuse.
std::vector<std::string> TextPieces::take() noexcept {
  size_ = 0;
  return std::exchange(pieces_, {});
}

// The one `verifier_` is used for every record this writer reads, so `limits.table_budget` is
// spent across all of them, not per feature.
FeatureWriter::FeatureWriter(const HeaderView& header, const DecodeLimits& limits)
    : header_type_(header.table->geometry_type()),
      limits_(limits),
      verifier_(VerifyLimits{}, limits.table_budget),
      collector_(header.table->columns()) {}

std::expected<FeatureExtent, DecodeError> FeatureWriter::read(std::span<const std::uint8_t> record) {
  // The span may now point into `aligned_`, which the next `read` overwrites. The record is
  // therefore used only within this call.
  record = aligned_view(record, aligned_);
  // Verification comes before any accessor so that the accessors below read only checked offsets.
  if (auto ok = verifier_.feature(record); !ok) return std::unexpected(DecodeError(std::move(ok.error())));
  const auto* feature = flatbuffers::GetSizePrefixedRoot<schema::Feature>(record.data());
  // Clearing the collector keeps one feature's properties from carrying into the next feature,
  // which may have none.
  collector_.clear();
  if (const auto* props = feature->properties()) {
    if (auto ok = collector_.read({props->data(), props->size()}); !ok)
      return std::unexpected(DecodeError(std::move(ok.error())));
  }
  const auto* g = feature->geometry();
  if (g == nullptr) return std::unexpected(DecodeError(FgbError("geometry format")));
  FeatureExtent extent;
  // `head_` is rebuilt only after the geometry succeeds. On failure the previous head remains, and
  // `write` must not follow a failed `read`.
  geom_.clear();
  if (auto ok = geometry(g, geom_, extent); !ok) return std::unexpected(std::move(ok.error()));
  head_.assign(R"({"type":"Feature","properties":)");
  collector_.write(head_);
  head_ += R"(,"geometry":)";
  return extent;
}

std::expected<void, DecodeError> FeatureWriter::fits(const TextPieces& out, std::string_view separator) const {
  // The +1 is the closing brace. The first test keeps the subtraction from wrapping. For example,
  // with a limit of 100, a sink holding 60 bytes and a feature needing 50, 60 > 50 refuses it.
  const std::uint64_t size = separator.size() + head_.size() + geom_.size() + 1;
  if (size > limits_.max_output_bytes || out.size() > limits_.max_output_bytes - size)
    return std::unexpected(DecodeError(output_limit(limits_.max_output_bytes)));
  return {};
}

std::expected<void, DecodeError> FeatureWriter::write(TextPieces& out, std::string_view separator) {
  // Nothing is appended on refusal, so the sink only ever holds whole features.
  if (auto ok = fits(out, separator); !ok) return ok;
  out.append(separator);
  out.append(head_);
  out.append(geom_);
  out.append('}');
  return {};
}

std::expected<void, DecodeError> FeatureWriter::geometry(const schema::Geometry* root, std::string& text,
                                                         FeatureExtent& extent) {
  bool finite = true;
  // The first finite pair sets all four bounds, and each later one widens them. If no finite pair
  // occurs, `any` stays false.
  auto add = [&](double x, double y) {
    if (!extent.any) {
      extent.min_x = extent.max_x = x;
      extent.min_y = extent.max_y = y;
      extent.any = true;
      return;
    }
    extent.min_x = std::min(extent.min_x, x);
    extent.max_x = std::max(extent.max_x, x);
    extent.min_y = std::min(extent.min_y, y);
    extent.max_y = std::max(extent.max_y, y);
  };
  auto coords = [&](const schema::Geometry* g) -> std::expected<Coords, DecodeError> {
    const auto* xy = g->xy();
    // A missing `xy` counts as zero pairs. An odd length has no last y and is refused.
    const std::uint32_t n = xy ? xy->size() : 0;
    if (n % 2 != 0) return std::unexpected(DecodeError(geometry_error("xy holds an odd number of values")));
    return Coords{xy, n / 2};
  };
  auto pair = [&](const Coords& c, std::uint32_t i) {
    const double x = c.xy->Get(2 * i), y = c.xy->Get(2 * i + 1);
    text += '[';
    push_coord(text, x, finite);
    text += ',';
    push_coord(text, y, finite);
    text += ']';
    // A pair is written even when it is not finite, but only fully finite pairs enter the extent.
    if (std::isfinite(x) && std::isfinite(y)) add(x, y);
  };
  // Writes the pairs in the half-open range [from, to) as one array. When from equals to, this
  // gives "[]".
  auto run = [&](const Coords& c, std::uint32_t from, std::uint32_t to) {
    text += '[';
    for (std::uint32_t i = from; i < to; ++i) {
      if (i != from) text += ',';
      pair(c, i);
    }
    text += ']';
  };
  // Lines or rings cut from xy by `ends` (all of xy when there are none).
  auto runs = [&](const schema::Geometry* g) -> std::expected<void, DecodeError> {
    auto c = coords(g);
    if (!c) return std::unexpected(std::move(c.error()));
    const auto* ends = g->ends();
    text += '[';
    // For example, 5 pairs with ends {2,5} give [[p0,p1],[p2,p3,p4]]. With no ends and no pairs,
    // only "[]" is written.
    if (ends == nullptr || ends->size() == 0) {
      if (c->pairs > 0) run(*c, 0, c->pairs);
    } else {
      std::uint32_t prev = 0;
      for (std::uint32_t k = 0; k < ends->size(); ++k) {
        const std::uint32_t end = ends->Get(k);
        // Ends must not decrease and must not pass the pair count. Equal neighbours give an empty
        // ring, and pairs after the last end are not written.
        if (end < prev || end > c->pairs)
          return std::unexpected(DecodeError(FgbError("accessing requested coordinate")));
        if (k) text += ',';
        run(*c, prev, end);
        prev = end;
      }
    }
    text += ']';
    return {};
  };
  auto bounded = [&]() -> std::expected<void, DecodeError> {
    // Compares the geometry text alone with the output limit, so a huge geometry stops while it is
    // being built rather than only in `fits`.
    if (text.size() > limits_.max_output_bytes)
      return std::unexpected(DecodeError(output_limit(limits_.max_output_bytes)));
    return {};
  };
  // One geometry of a simple type, whole; a collection opens a frame.
  auto one = [&](const schema::Geometry* g, GeometryType type) -> std::expected<void, DecodeError> {
    const char* name = type_name(type);
    if (name == nullptr)
      return std::unexpected(DecodeError(geometry_error(
          "unsupported geometry type " + std::to_string(static_cast<unsigned>(type)))));
    text += R"({"type":")";
    text += name;
    // The closing "]}" for a collection is written by the loop in `geometry` once the frame has no
    // parts left. A null `parts` gives an empty list.
    if (type == GeometryType::GeometryCollection) {
      text += R"(","geometries":[)";
      stack_.push_back({g->parts(), 0});
      return {};
    }
    // `has_coordinates` is set only when a simple geometry is the root (empty stack), so a
    // collection root leaves it false even though its members have coordinates.
    if (type != GeometryType::GeometryCollection && !extent.has_coordinates && stack_.empty())
      extent.has_coordinates = true;
    text += R"(","coordinates":)";
    switch (type) {
      case GeometryType::Point: {
        auto c = coords(g);
        if (!c) return std::unexpected(std::move(c.error()));
        // A Point with no pairs gets "[]". Any pairs after the first are ignored.
        if (c->pairs == 0) text += "[]";
        else pair(*c, 0);
        break;
      }
      case GeometryType::MultiPoint:
      case GeometryType::LineString: {
        auto c = coords(g);
        if (!c) return std::unexpected(std::move(c.error()));
        run(*c, 0, c->pairs);
        break;
      }
      case GeometryType::MultiLineString:
      case GeometryType::Polygon:
        if (auto ok = runs(g); !ok) return ok;
        break;
      // Each part is rendered as a polygon through its own ends, and the limit is checked after
      // each one. With no parts, the geometry's own xy and ends form a single polygon. With
      // neither, the result is "[]".
      case GeometryType::MultiPolygon: {
        const auto* parts = g->parts();
        text += '[';
        if (parts != nullptr && parts->size() > 0) {
          for (std::uint32_t k = 0; k < parts->size(); ++k) {
            if (k) text += ',';
            if (auto ok = runs(parts->Get(k)); !ok) return ok;
            if (auto ok = bounded(); !ok) return ok;
          }
        } else if (g->xy() != nullptr && g->xy()->size() > 0) {
          if (auto ok = runs(g); !ok) return ok;
        }
        text += ']';
        break;
      }
      default: break;
    }
    text += '}';
    return bounded();
  };

  // Clearing the stack drops any frames a failed earlier call left behind.
  stack_.clear();
  // A header type other than Unknown overrides the root's own type field. Parts always use their
  // own type.
  const GeometryType top = header_type_ != GeometryType::Unknown ? header_type_ : root->type();
  if (auto ok = one(root, top); !ok) return ok;
  // Collections, walked with a stack of their own: their depth never reaches the native stack.
  while (!stack_.empty()) {
    // `f` is not used after `one` runs, because a collection part pushes a frame and may move the
    // stack.
    Frame& f = stack_.back();
    const std::uint32_t n = f.parts ? f.parts->size() : 0;
    // When a frame has no parts left, its geometries array and its object are closed, and the
    // limit is checked again.
    if (f.next >= n) {
      text += "]}";
      stack_.pop_back();
      if (auto ok = bounded(); !ok) return ok;
      continue;
    }
    if (f.next) text += ',';
    const schema::Geometry* part = f.parts->Get(f.next++);
    if (auto ok = one(part, part->type()); !ok) return ok;
  }
  // The parse runs only when a non-finite token was written. Its error is returned as the reader's
  // error, so `decode_message` reports "decoded JSON invalid".
  if (!finite) {
    auto parsed = ql_base::json::parse(text);
    if (!parsed) return std::unexpected(DecodeError(std::move(parsed.error())));
  }
  return {};
}

}  // namespace ql_geodata::fgb
