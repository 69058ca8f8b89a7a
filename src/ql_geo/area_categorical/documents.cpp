/*
 * Parses the two categorical JSON document shapes with one pull reader each. A shared helper walks
 * an outer array of inner arrays, calling an open callback as each inner array starts and an item
 * callback that must consume one element, and ends with the reader's finish check. The string
 * reader collects plain strings per inner array; the label reader maps null to kNoLabel and each
 * string to a deduplicated text id.
 */
#include "ql_geo/area_categorical/documents.hpp"

#include <deque>

#include "ql_base/json/pull.hpp"
#include "ql_geo/tiling/categorical/categorical.hpp"

namespace ql_geo::area_categorical {

namespace json = ql_base::json;

namespace {

// Reads `[ [ item, … ], … ]`, calling item(reader) for each inner element.
template <class Open, class Item>
std::expected<void, json::Error> arrays(json::PullReader& r, Open&& open, Item&& item) {
  // The outer value must be an array; any other value fails here with the reader's error.
  if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // next_element yielding false marks the end of the current array.
    if (!*more) break;
    if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
    // Runs before any item, so item callbacks can append to the back of the newest inner list, and
    // an empty inner array still yields an empty list.
    open();
    for (;;) {
      auto cell = r.next_element();
      if (!cell) return std::unexpected(std::move(cell.error()));
      if (!*cell) break;
      if (auto ok = item(); !ok) return ok;
    }
  }
  return r.finish();
}

}  // namespace

std::expected<std::vector<std::vector<std::string>>, json::Error> read_string_arrays(std::string_view text) {
  json::PullReader r(text);
  std::vector<std::vector<std::string>> out;
  auto ok = arrays(
      r, [&] { out.emplace_back(); },
      [&]() -> std::expected<void, json::Error> {
        auto s = r.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        out.back().emplace_back(*s);
        return {};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<LabelTiles, json::Error> read_label_arrays(std::string_view text) {
  json::PullReader r(text);
  LabelTiles out;
  // Distinct texts by hash, each copied once: a label repeated a million times costs a lookup
  // per repeat. The index views the owned texts, which a deque never moves.
  tiling::categorical::LabelIndex index;
  std::deque<std::string> texts;
  auto ok = arrays(
      r, [&] { out.tiles.emplace_back(); },
      [&]() -> std::expected<void, json::Error> {
        auto kind = r.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        // Null is detected by peeking, so the string read below only sees non-null values.
        if (*kind == json::Next::Null) {
          if (auto n = r.read_null(); !n) return std::unexpected(std::move(n.error()));
          out.tiles.back().push_back(LabelTiles::kNoLabel);
          return {};
        }
        auto s = r.read_string("a string or null");
        if (!s) return std::unexpected(std::move(s.error()));
        std::uint32_t id = index.find(*s);
        // Only a first sighting copies the text; later repeats reuse the id found.
        if (id == tiling::categorical::LabelIndex::kNone) id = index.insert(texts.emplace_back(*s));
        out.tiles.back().push_back(id);
        return {};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  // Texts leave the deque in first-seen order.
  out.texts.assign(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
  return out;
}

}  // namespace ql_geo::area_categorical
