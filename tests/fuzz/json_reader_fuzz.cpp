// libFuzzer target for the JSON reader and the grid decoders built on it. Besides "no crash, no
// read past the buffer" (AddressSanitizer), it checks that the readers agree with each other:
// the value tree and the skipping pull reader fail at the same text and position, the grammar
// scan accepts whatever the strict reader accepts, the finite-number rule is the strict
// reader's verdict, and the streaming grid decoder gives what the tree decoder gives.
//
// Build and run (with every other target): tests/fuzz/run_all.sh [seconds] [work dir] json_reader_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/decode_grid/decode_grid.hpp"
#include "ql_geo/decode_grid_document/decode_grid_document.hpp"
#include "ql_geo/json_finite/json_finite.hpp"

namespace json = ql_base::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string describe(const std::expected<ql_geo::decode_grid::DecodedArm, ql_geo::decode_grid::GridDecodeError>& r) {
  if (!r) return "E" + r.error().message();
  std::string out(r->kind == ql_geo::decode_grid::ValueKind::Numeric ? "N" : "C");
  for (auto d : r->shape) out += std::to_string(d) + ",";
  out.append(reinterpret_cast<const char*>(r->values.data()), r->values.size() * sizeof(float));
  out.append(reinterpret_cast<const char*>(r->codes.data()), r->codes.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::vector<char> buf(data, data + size);
  std::string_view text(buf.data(), buf.size());

  auto tree = json::parse(text);
  auto strict = json::validate(text);
  auto grammar = json::scan(text);
  check(tree.has_value() == strict.has_value());
  if (!tree) {
    check(tree.error().message() == strict.error().message());
    check(tree.error().line >= 1);
  }
  if (strict) check(grammar.has_value());
  check(ql_geo::json_finite::finite_numbers_validated(text) == strict.has_value());
  for (auto policy : {json::DuplicateKeys::LastWins, json::DuplicateKeys::Refuse}) {
    auto other = json::parse(text, {policy});
    if (policy == json::DuplicateKeys::LastWins) check(other.has_value() == tree.has_value());
  }
  if (tree) {
    // The raw span of the whole document is the document without its surrounding whitespace.
    json::PullReader r(text);
    auto raw = r.raw_value();
    check(raw.has_value() && r.finish().has_value());
    check(json::parse(*raw).has_value());
  }

  for (auto hint : {std::optional<ql_geo::decode_grid::ValueKind>{}, std::optional{ql_geo::decode_grid::ValueKind::Categorical}}) {
    check(describe(ql_geo::decode_grid::decode_grid_response(text, hint)) ==
          describe(ql_geo::decode_grid::decode_grid_response_tree(text, hint)));
  }
  auto routed = ql_geo::decode_grid_document::route(text);
  if (routed && routed->route == ql_geo::decode_grid_document::Route::JsonGrid)
    check(routed->finite_numbers_validated == strict.has_value());
  return 0;
}
