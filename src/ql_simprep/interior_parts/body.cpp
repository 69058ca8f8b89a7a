#include "ql_simprep/interior_parts/body.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"

namespace ql_simprep::interior_parts::plan {

namespace json = ql_base::json;

namespace {

PartsError refuse(const char* message) { return PartsError(message, "request"); }

// A selector list as a compact array: integers in decimal, strings escaped, anything else in
// the plain writer's form.
void push_floors(std::string& out, const std::vector<json::Value>& floors) {
  out += '[';
  for (std::size_t i = 0; i < floors.size(); ++i) {
    if (i != 0) out += ',';
    json::write_plain(out, floors[i]);
  }
  out += ']';
}

void push_member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  first = false;
  json::push_string(out, key);
  out += ':';
  out += value;
}

}  // namespace

// Builds a BodyPieces: an object's members as (separator and key) texts of its own followed by
// value stretches that refer into the request or into texts it holds.
class BodyWriter {
 public:
  // A text of the body's own, held for as long as the pieces.
  std::string_view hold(std::string text) { return out_.owned_.emplace_back(std::move(text)); }
  void open() {
    glue_.clear();
    glue_.push_back('{');
  }
  void member(std::string_view key, std::string_view value) {
    if (glue_.empty()) glue_ += ',';
    json::push_string(glue_, key);
    glue_ += ':';
    piece(hold(std::move(glue_)));
    glue_.clear();
    piece(value);
  }
  BodyPieces close() {
    glue_ += '}';
    piece(hold(std::move(glue_)));
    out_.at_.reserve(out_.pieces_.size() + 1);
    std::size_t at = 0;
    for (const auto p : out_.pieces_) {
      out_.at_.push_back(at);
      at += p.size();
    }
    out_.at_.push_back(at);
    out_.size_ = at;
    return std::move(out_);
  }

 private:
  void piece(std::string_view p) {
    if (!p.empty()) out_.pieces_.push_back(p);
  }
  BodyPieces out_;
  std::string glue_;  // the separator and key before the next value ("{" before the first)
};

void BodyPieces::place(char* out) const {
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  const auto copy = [&](std::size_t from, std::size_t to) {
    // The pieces that overlap [from, to) of the body, each cut to it.
    std::size_t k = static_cast<std::size_t>(std::upper_bound(at_.begin(), at_.end(), from) - at_.begin()) - 1;
    for (; k < pieces_.size() && at_[k] < to; ++k) {
      const std::size_t lo = std::max(from, at_[k]), hi = std::min(to, at_[k + 1]);
      std::memcpy(out + lo, pieces_[k].data() + (lo - at_[k]), hi - lo);
    }
  };
  if (size_ < 4 * kStretch) {
    if (size_ != 0) copy(0, size_);
    return;
  }
  // Stretches of the body on the pool: the fresh pages of a large result are first touched by
  // many threads at once.
  ql_base::parallel::for_each_index((size_ + kStretch - 1) / kStretch, [&](std::size_t s) {
    copy(s * kStretch, std::min(size_, (s + 1) * kStretch));
  });
}

namespace {

// A part of the floors tier, or the whole request.
std::expected<BodyPieces, PartsError> floors_body(std::string_view request, const Part& part) {
  auto entries = raw_entries(request, "the request");
  if (!entries) return std::unexpected(std::move(entries.error()));
  BodyWriter w;
  std::string_view floors_text;
  if (part.floors) {
    bool has_floors = false;
    for (const auto& e : *entries) has_floors |= e.key == "floors";
    if (!has_floors) return std::unexpected(refuse("the part names floors but the request has no floors list"));
    std::string text;
    push_floors(text, *part.floors);
    floors_text = w.hold(std::move(text));
  }
  std::string_view range_text;
  if (part.range) {
    if (!part.floors || part.floors->empty()) return std::unexpected(refuse("a range part always names its one floor"));
    std::string text = R"({"floor":)";
    json::write_plain(text, part.floors->front());
    text += R"(,"start":)";
    ql_base::numtext::push_u64(text, part.range->first);
    text += R"(,"end":)";
    ql_base::numtext::push_u64(text, part.range->second);
    text += '}';
    range_text = w.hold(std::move(text));
  }
  w.open();
  for (const auto& e : *entries) {
    if (part.range && e.key == "sensor-range") continue;
    w.member(e.key, part.floors && e.key == "floors" ? floors_text : e.value);
  }
  if (part.range) w.member("sensor-range", range_text);
  return w.close();
}

// A part of the buildings tier: every building of the request stays, each with its floors set to
// the part's floors of it (or none) and moved last.
std::expected<BodyPieces, PartsError> buildings_body(std::string_view request, const Part& part) {
  std::unordered_map<std::string_view, const std::vector<json::Value>*> wanted;
  for (const auto& run : *part.building_floors) wanted[run.building] = &run.floors;  // the last run wins

  auto entries = raw_entries(request, "the request");
  if (!entries) return std::unexpected(std::move(entries.error()));
  const RawEntry* buildings = nullptr;
  for (const auto& e : *entries)
    if (e.key == "buildings") {
      buildings = &e;
      break;
    }
  if (!buildings)
    return std::unexpected(refuse("the part targets buildings but the request has no buildings object"));
  auto list = raw_entries(buildings->value, "buildings");
  if (!list) return std::unexpected(std::move(list.error()));

  std::string buildings_text;
  buildings_text.reserve(buildings->value.size() + 16);
  buildings_text += '{';
  bool first_building = true;
  for (const auto& b : *list) {
    auto members = raw_entries(b.value, "building " + ql_base::debug_quote::quoted(b.key));
    if (!members) return std::unexpected(std::move(members.error()));
    if (!first_building) buildings_text += ',';
    first_building = false;
    json::push_string(buildings_text, b.key);
    buildings_text += ":{";
    bool first = true;
    for (const auto& m : *members)
      if (m.key != "floors") push_member(buildings_text, first, m.key, m.value);
    if (!first) buildings_text += ',';
    buildings_text += R"("floors":)";
    const auto it = wanted.find(b.key);
    if (it != wanted.end())
      push_floors(buildings_text, *it->second);
    else
      buildings_text += "[]";
    buildings_text += '}';
  }
  buildings_text += '}';

  BodyWriter w;
  const std::string_view held = w.hold(std::move(buildings_text));
  w.open();
  for (const auto& e : *entries) w.member(e.key, e.key == "buildings" ? held : e.value);
  return w.close();
}

}  // namespace

std::expected<BodyPieces, PartsError> part_body_pieces(std::string_view request, const Part& part) {
  if (part.building_floors) return buildings_body(request, part);
  return floors_body(request, part);
}

std::expected<std::string, PartsError> part_body(std::string_view request, const Part& part) {
  auto pieces = part_body_pieces(request, part);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  std::string out(pieces->size(), '\0');
  pieces->place(out.data());
  return out;
}

}  // namespace ql_simprep::interior_parts::plan
