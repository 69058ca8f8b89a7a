#include "ql_geodata/dedup/dedup.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "ql_base/json/plain_rewrite.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

namespace ql_geodata::dedup {

namespace json = ql_base::json;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthRadius = 6371000.0;

// floor(v) as a signed 64-bit integer, saturating at both ends; NaN gives 0.
std::int64_t cell_of(double v) noexcept {
  const double f = std::floor(v);
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775808.0) return INT64_MAX;
  if (f < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(f);
}

std::int64_t wrap_add(std::int64_t a, std::int64_t d) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(d));
}

struct Point {
  double x, y;
};

constexpr std::uint32_t kNone = UINT32_MAX;
constexpr std::size_t kScan = 8;

// The grid of kept trees: an open-addressing table of the occupied cells, sized once for the most
// cells the input can occupy, and one pool of entries linked per cell and list. Two lists per
// cell, preferred trees apart from the others. Entries at a position that the list already holds
// are not added again: an entry at the same (x, y) suppresses exactly the trees its twin
// suppresses, so the result does not change, and a heap of trees on one spot costs one
// comparison instead of one per tree.
class Grid {
 public:
  explicit Grid(std::size_t most_entries) {
    std::size_t capacity = 16;
    while (capacity < most_entries + most_entries / 2) capacity *= 2;
    // Slots are left unwritten until claimed: only the pages of occupied cells are ever touched.
    slots_ = std::make_unique_for_overwrite<Slot[]>(capacity);
    tags_.resize(capacity);
    mask_ = capacity - 1;
    nodes_.reserve(most_entries);
  }

  // True when an entry of the cell's lists (the others too when `others` is set) lies within
  // sqrt(r2) of (x, y).
  bool within(std::int64_t col, std::int64_t row, double x, double y, double r2, bool others) const noexcept {
    const Slot* s = find(col, row);
    if (!s) return false;
    return within_list(s->head[0], x, y, r2) || (others && within_list(s->head[1], x, y, r2));
  }

  void add(std::int64_t col, std::int64_t row, bool preferred, Point p) {
    Slot& s = slot(col, row);
    const int list = preferred ? 0 : 1;
    const auto same = [&](std::uint32_t i) {
      return std::bit_cast<std::uint64_t>(nodes_[i].p.x) == std::bit_cast<std::uint64_t>(p.x) &&
             std::bit_cast<std::uint64_t>(nodes_[i].p.y) == std::bit_cast<std::uint64_t>(p.y);
    };
    const auto listed = [&] {
      for (std::uint32_t i = s.head[list]; i != kNone; i = nodes_[i].next)
        if (same(i)) return true;
      return false;
    };
    if (s.count[list] < kScan) {
      if (listed()) return;
    } else {
      // Past a few entries, a set of the positions seen decides most cases without a scan.
      const std::uint64_t key = position_key(p) ^ static_cast<std::uint64_t>(list);
      if (!seen_.insert(key).second && listed()) return;
    }
    if (s.count[list] + 1 == kScan) {
      for (std::uint32_t i = s.head[list]; i != kNone; i = nodes_[i].next)
        seen_.insert(position_key(nodes_[i].p) ^ static_cast<std::uint64_t>(list));
      seen_.insert(position_key(p) ^ static_cast<std::uint64_t>(list));
    }
    nodes_.push_back(Node{p, s.head[list]});
    s.head[list] = static_cast<std::uint32_t>(nodes_.size() - 1);
    ++s.count[list];
  }

 private:
  struct Slot {
    std::int64_t col, row;
    std::uint32_t head[2];
    std::uint32_t count[2];
  };
  struct Node {
    Point p;
    std::uint32_t next;
  };

  static std::size_t hash(std::int64_t col, std::int64_t row) noexcept {
    const auto a = static_cast<std::uint64_t>(col) * 0x9E3779B97F4A7C15ULL;
    const auto b = static_cast<std::uint64_t>(row) * 0xC2B2AE3D27D4EB4FULL;
    const std::uint64_t h = a ^ (b + (a >> 29));
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  static std::uint64_t position_key(Point p) noexcept {
    // Both coordinates in one key; a collision only costs a scan of the list.
    return std::bit_cast<std::uint64_t>(p.x) * 0x9E3779B97F4A7C15ULL ^ std::bit_cast<std::uint64_t>(p.y);
  }

  // Most probes meet an empty cell (trees stand sparse at the scale of the radius): a byte per
  // slot, small enough to stay in cache, answers those without touching the slots.
  static std::uint8_t tag_of(std::size_t h) noexcept { return static_cast<std::uint8_t>((h >> 57) | 1); }

  const Slot* find(std::int64_t col, std::int64_t row) const noexcept {
    const std::size_t h = hash(col, row);
    const std::uint8_t tag = tag_of(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (tags_[i] == 0) return nullptr;
      if (tags_[i] == tag && slots_[i].col == col && slots_[i].row == row) return &slots_[i];
    }
  }

  // The cell's slot, claimed when it is not occupied yet; the table never fills, as it holds at
  // most one cell per entry and is sized for half as many again.
  Slot& slot(std::int64_t col, std::int64_t row) noexcept {
    const std::size_t h = hash(col, row);
    const std::uint8_t tag = tag_of(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (tags_[i] == 0) {
        tags_[i] = tag;
        s = Slot{col, row, {kNone, kNone}, {0, 0}};
        return s;
      }
      if (tags_[i] == tag && s.col == col && s.row == row) return s;
    }
  }

  bool within_list(std::uint32_t i, double x, double y, double r2) const noexcept {
    for (; i != kNone; i = nodes_[i].next) {
      const double dx = x - nodes_[i].p.x, dy = y - nodes_[i].p.y;
      if (dx * dx + dy * dy <= r2) return true;
    }
    return false;
  }

  std::unique_ptr<Slot[]> slots_;
  std::vector<std::uint8_t> tags_;  // 0 for an empty slot
  std::size_t mask_ = 0;
  std::vector<Node> nodes_;
  std::unordered_set<std::uint64_t> seen_;
};

// The position at "/geometry/coordinates" when it is an array whose first two elements are numbers.
bool located(const json::Value& feature, double& lon, double& lat) noexcept {
  const json::Value* g = feature.find("geometry");
  if (!g) return false;
  const json::Value* c = g->find("coordinates");
  if (!c || !c->is_array()) return false;
  const auto& a = c->as_array();
  if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return false;
  lon = a[0].to_double();
  lat = a[1].to_double();
  return true;
}

bool is_preferred(const json::Value& feature, const std::unordered_set<std::string_view>& names) {
  const json::Value* p = feature.find("properties");
  if (!p) return false;
  const json::Value* s = p->find("source");
  return s && s->is_string() && names.contains(s->as_string());
}

}  // namespace

namespace {

// What the rule reads of one element.
struct Site {
  bool located = false;
  bool preferred = false;
  double lon = 0.0, lat = 0.0;
};

Site site_of(const json::Value& feature, const std::unordered_set<std::string_view>& names) {
  Site s;
  s.preferred = is_preferred(feature, names);
  s.located = located(feature, s.lon, s.lat);
  return s;
}

// What the rule reads of one element given as its source text (already read whole by the caller,
// so the text is valid JSON), without building a tree: a member given twice counts by its last
// occurrence, as the reader's tree keeps the last value.
Site site_of_text(std::string_view raw, const std::unordered_set<std::string_view>& names) {
  Site s;
  json::PullReader r(raw);
  auto next = r.peek();
  if (!next || *next != json::Next::Object || !r.begin_object()) return s;
  // Reads the position from a "coordinates" value; the reader is left after the value.
  const auto read_coordinates = [&]() -> bool {
    s.located = false;
    auto k = r.peek();
    if (!k) return false;
    if (*k != json::Next::Array) return static_cast<bool>(r.skip_value());
    if (!r.begin_array()) return false;
    double v[2];
    std::size_t count = 0;
    bool numbers = true;
    for (;;) {
      auto more = r.next_element();
      if (!more) return false;
      if (!*more) break;
      if (count < 2) {
        auto kind = r.peek();
        if (!kind) return false;
        if (*kind == json::Next::Number) {
          auto n = r.read_number();
          if (!n) return false;
          v[count] = n->to_double();
        } else {
          numbers = false;
          if (!r.skip_value()) return false;
        }
      } else if (!r.skip_value()) {
        return false;
      }
      ++count;
    }
    if (count >= 2 && numbers) {
      s.located = true;
      s.lon = v[0];
      s.lat = v[1];
    }
    return true;
  };
  for (;;) {
    auto key = r.next_key();
    if (!key || !*key) break;
    const bool geometry = **key == "geometry";
    const bool properties = !geometry && **key == "properties";
    if (!geometry && !properties) {
      if (!r.skip_value()) break;
      continue;
    }
    if (geometry) s.located = false;
    if (properties) s.preferred = false;
    auto k = r.peek();
    if (!k) break;
    if (*k != json::Next::Object) {
      if (!r.skip_value()) break;
      continue;
    }
    if (!r.begin_object()) break;
    for (;;) {
      auto inner = r.next_key();
      if (!inner || !*inner) break;
      if (geometry && **inner == "coordinates") {
        if (!read_coordinates()) return s;
      } else if (properties && **inner == "source") {
        s.preferred = false;
        auto sk = r.peek();
        if (!sk) return s;
        if (*sk == json::Next::String) {
          auto text = r.read_string();
          if (!text) return s;
          s.preferred = names.contains(*text);
        } else if (!r.skip_value()) {
          return s;
        }
      } else if (!r.skip_value()) {
        return s;
      }
    }
  }
  return s;
}

// The keep flag of every element.
std::vector<std::uint8_t> keep_flags(const std::vector<Site>& sites, double radius_m, bool same_source_dedup) {
  const std::size_t n = sites.size();
  // Positions, projected once, in input order.
  struct Pos {
    double x, y;
  };
  std::vector<Pos> pos(n);
  bool have_origin = false;
  double lon0k = 0.0, lat0k = 0.0, c0 = 1.0;
  std::size_t preferred_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    preferred_count += sites[i].preferred;
    if (!sites[i].located) continue;
    const double lon = sites[i].lon, lat = sites[i].lat;
    if (!have_origin) {
      have_origin = true;
      lon0k = lon * kDegToRad;
      lat0k = lat * kDegToRad;
      c0 = std::cos(lat * kDegToRad);
    }
    pos[i].x = ((lon * kDegToRad - lon0k) * kEarthRadius) * c0;
    pos[i].y = (lat * kDegToRad - lat0k) * kEarthRadius;
  }

  // Processing order: the preferred elements in input order, then the others in input order.
  std::vector<std::size_t> order(n);
  {
    std::size_t a = 0, b = preferred_count;
    for (std::size_t i = 0; i < n; ++i) order[sites[i].preferred ? a++ : b++] = i;
  }

  const double r2 = radius_m * radius_m;
  std::vector<std::uint8_t> keep(n, 0);
  std::size_t located_count = 0;
  for (const auto& s : sites) located_count += s.located;
  Grid grid(std::isnan(r2) ? 0 : located_count);

  for (const std::size_t i : order) {
    const Site& s = sites[i];
    // Unlocated elements pass; with a NaN radius every comparison fails, so nothing is
    // suppressed and the grid is not needed.
    if (!s.located || std::isnan(r2)) {
      keep[i] = 1;
      continue;
    }
    const Pos& p = pos[i];
    const std::int64_t col = cell_of(p.x / radius_m), row = cell_of(p.y / radius_m);
    bool suppressed = false;
    const bool search = same_source_dedup || !s.preferred;
    for (std::int64_t dc = -1; search && dc <= 1 && !suppressed; ++dc)
      for (std::int64_t dr = -1; dr <= 1 && !suppressed; ++dr)
        suppressed = grid.within(wrap_add(col, dc), wrap_add(row, dr), p.x, p.y, r2, same_source_dedup);
    if (suppressed) continue;
    keep[i] = 1;
    // Under the split rule a kept tree that is not preferred never suppresses anything.
    if (!same_source_dedup && !s.preferred) continue;
    grid.add(col, row, s.preferred, Point{p.x, p.y});
  }
  return keep;
}

}  // namespace

DedupResult dedup_trees(std::vector<json::Value> features, double radius_m, const std::vector<std::string>& preferred,
                        bool same_source_dedup) {
  const std::unordered_set<std::string_view> names(preferred.begin(), preferred.end());
  std::vector<Site> sites;
  sites.reserve(features.size());
  for (const auto& f : features) sites.push_back(site_of(f, names));
  const auto keep = keep_flags(sites, radius_m, same_source_dedup);
  DedupResult result;
  std::size_t kept = 0;
  for (const auto k : keep) kept += k;
  result.features.reserve(kept);
  for (std::size_t i = 0; i < features.size(); ++i)
    if (keep[i]) result.features.push_back(std::move(features[i]));
  result.removed = features.size() - kept;
  return result;
}

std::expected<std::string, json::Error> dedup_trees_text(std::string_view document, double radius_m,
                                                         const std::vector<std::string>& preferred,
                                                         bool same_source_dedup) {
  const std::unordered_set<std::string_view> names(preferred.begin(), preferred.end());
  json::PullReader r(document);
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != json::Next::Array) return std::unexpected(r.invalid_type("a sequence"));
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  // Each element is kept as its source text; only what the rule reads is taken from it.
  std::vector<std::string_view> raws;
  std::vector<Site> sites;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    sites.push_back(site_of_text(*raw, names));
    raws.push_back(*raw);
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  const auto keep = keep_flags(sites, radius_m, same_source_dedup);
  std::string out;
  out.reserve(document.size() + 2);
  out.push_back('[');
  bool first = true;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    if (!keep[i]) continue;
    if (!first) out.push_back(',');
    first = false;
    // Each kept element written once, in the plain form of its parsed value.
    if (json::already_plain(raws[i])) {
      out.append(raws[i]);
    } else if (auto e = json::rewrite_plain(out, raws[i]); !e) {
      return std::unexpected(std::move(e.error()));
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace ql_geodata::dedup
