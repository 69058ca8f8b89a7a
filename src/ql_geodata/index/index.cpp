/*
 * Reads a map-data file index manifest from JSON text with a pull reader. Each struct may come as
 * a positional array or as an object whose members are matched by name, with unknown members
 * skipped and repeated ones refused. Both forms route each field, by its index into kFileFields or
 * kManifestFields, through the same per-field reader, so the two forms parse values identically.
 * read_manifest also requires that nothing but the one value is left in the text. select_files
 * then keeps the files whose boxes overlap an area and moves out their URLs.
 */
#include "ql_geodata/index/index.hpp"

#include <utility>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/utf8/utf8.hpp"

namespace ql_geodata::index {
namespace {

namespace json = ql_base::json;
using json::Error;
using json::PullReader;
using Status = std::expected<void, Error>;

Status fail(Error e) { return std::unexpected(std::move(e)); }

// Whether the next value is null (then consumed).
std::expected<bool, Error> take_null(PullReader& r) {
  // Only a null is consumed; any other value is left unread for the caller, so optional fields can
  // peek and then read.
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != json::Next::Null) return false;
  if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
  return true;
}

Status read_text(PullReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return fail(std::move(s.error()));
  out.assign(*s);
  return {};
}

Status read_optional_text(PullReader& r, std::optional<std::string>& out) {
  auto null = take_null(r);
  if (!null) return fail(std::move(null.error()));
  // Clearing first means a null always leaves the field empty, even if it held a value before.
  out.reset();
  if (*null) return {};
  std::string s;
  if (auto e = read_text(r, s); !e) return e;
  out = std::move(s);
  return {};
}

Status read_box(PullReader& r, std::array<double, 4>& out) {
  // The four numbers are read in order into out, so the box keeps the min lon, min lat, max lon,
  // max lat layout of IndexFile.
  json::PositionalReader pos(r, "an array of length 4");
  if (auto e = pos.begin(); !e) return e;
  for (std::size_t i = 0; i < 4; ++i) {
    if (auto e = pos.element(i); !e) return e;
    auto v = json::read_f64(r, "f64");
    if (!v) return fail(std::move(v.error()));
    out[i] = *v;
  }
  return pos.end();
}

// The order of each list is the positional order and the switch case numbers of the matching field
// reader, so reordering one breaks the other two.
constexpr std::string_view kFileFields[] = {"url", "key", "bbox", "num_rows", "num_row_groups"};
constexpr std::string_view kManifestFields[] = {"release", "collection", "files"};

Status read_file_field(PullReader& r, std::size_t field, IndexFile& f) {
  switch (field) {
    case 0: return read_text(r, f.url);
    case 1: return read_text(r, f.key);
    case 2: return read_box(r, f.bbox);
    case 3: {
      auto null = take_null(r);
      if (!null) return fail(std::move(null.error()));
      f.num_rows.reset();
      if (*null) return {};
      return json::assign(json::read_u64(r, "u64"), f.num_rows);
    }
    // Field 4, num_row_groups; like num_rows, a null clears it rather than failing.
    default: {
      auto null = take_null(r);
      if (!null) return fail(std::move(null.error()));
      f.num_row_groups.reset();
      if (*null) return {};
      return json::assign(json::read_u32(r, "u32"), f.num_row_groups);
    }
  }
}

std::expected<IndexFile, Error> read_file(PullReader& r) {
  IndexFile f;
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Next::Array) {
    json::PositionalReader pos(r, "struct IndexFile with 5 elements");
    if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
    for (std::size_t field = 0; field < 5; ++field) {
      // In the positional form url, key and bbox must be present, but the array may end after any
      // later element: for ["u","k",[0,0,1,1]] the file returns with both counts empty.
      if (field < 3) {
        if (auto e = pos.element(field); !e) return std::unexpected(std::move(e.error()));
      } else {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return f;
      }
      if (auto e = read_file_field(r, field, f); !e) return std::unexpected(std::move(e.error()));
    }
    if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
    return f;
  }
  json::RecordReader rec(r, kFileFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
  // The mask sets bits 0 to 2, the url, key and bbox indices, the same three fields the positional
  // form demands.
  auto read = json::read_record(rec, "struct IndexFile", 0b111,
                                [&](std::size_t field) { return read_file_field(r, field, f); });
  if (!read) return std::unexpected(std::move(read.error()));
  return f;
}

Status read_manifest_field(PullReader& r, std::size_t field, IndexManifest& m) {
  switch (field) {
    case 0: return read_text(r, m.release);
    case 1: return read_optional_text(r, m.collection);
    default: return json::read_list(r, m.files, [](PullReader& rr) { return read_file(rr); });
  }
}

std::expected<IndexManifest, Error> read_manifest_value(PullReader& r) {
  IndexManifest m;
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Next::Array) {
    json::PositionalReader pos(r, "struct IndexManifest with 3 elements");
    if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
    for (std::size_t field = 0; field < 3; ++field) {
      if (auto e = pos.element(field); !e) return std::unexpected(std::move(e.error()));
      if (auto e = read_manifest_field(r, field, m); !e) return std::unexpected(std::move(e.error()));
    }
    if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
    return m;
  }
  json::RecordReader rec(r, kManifestFields,
                         {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
  // Bits 0 and 2 are release and files; collection's bit is clear, matching its optional type.
  auto read = json::read_record(rec, "struct IndexManifest", 0b101,
                                [&](std::size_t field) { return read_manifest_field(r, field, m); });
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

}  // namespace

std::expected<IndexManifest, std::string> read_manifest(std::string_view text) {
  PullReader r(text);
  auto m = read_manifest_value(r);
  if (!m) return std::unexpected("invalid index JSON: " + m.error().message());
  // Fails when anything but whitespace follows the manifest value, so two concatenated documents
  // are refused.
  if (auto e = r.finish(); !e) return std::unexpected("invalid index JSON: " + e.error().message());
  return std::move(*m);
}

std::expected<std::vector<std::string>, std::string> select_files(std::string_view document, bool check_utf8,
                                                                  double west, double south, double east,
                                                                  double north) {
  if (check_utf8)
    if (auto fault = ql_base::utf8::check(document)) return std::unexpected(fault->message());
  auto manifest = read_manifest(document);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Checked only after the manifest parses, so a malformed manifest is reported before a reversed
  // box such as west 10, east 5.
  if (west > east || south > north)
    return std::unexpected(
        std::string("invalid bbox: west > east or south > north (antimeridian-crossing AOIs are not supported)"));
  std::vector<std::string> out;
  for (IndexFile& f : manifest->files) {
    const auto& b = f.bbox;
    // Bounds are closed, so a file box [0,0,1,1] meets an area whose west is exactly 1; the URL is
    // moved because the manifest is discarded on return.
    if (b[0] <= east && b[2] >= west && b[1] <= north && b[3] >= south) out.push_back(std::move(f.url));
  }
  return out;
}

}  // namespace ql_geodata::index
