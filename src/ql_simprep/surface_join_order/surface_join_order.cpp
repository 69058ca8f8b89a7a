/*
 * Puts a surface join's jobs in one canonical order and reads captures in that order. natural
 * compares ids with each digit run taken as a number, canonical_order stably sorts argument
 * indices with it, and OrderedCaptures maps each canonical position back to an argument index
 * before it calls the inner source.
 */
#include "ql_simprep/surface_join_order/surface_join_order.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace ql_simprep::surface_join_order {
namespace {

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// Leading zeros are skipped, a longer digit run is the larger one, and runs of equal length
// compare bytewise. "job9" against "job10" compares 9 with 10, and the lengths 1 and 2 give -1.
int natural(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::size_t is = i, js = j;
      while (is < ie && a[is] == '0') ++is;
      while (js < je && b[js] == '0') ++js;
      const std::size_t la = ie - is, lb = je - js;
      if (la != lb) return la < lb ? -1 : 1;
      if (const int c = a.substr(is, la).compare(b.substr(js, lb)); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One text ran out while the other still has characters, and the longer one sorts after, so "ab"
  // > "a".
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  // Equal by value all through (job02 against job2): the bytes decide, so only identical ids tie.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<std::size_t> canonical_order(std::span<const std::string> entry_ids) {
  std::vector<std::size_t> order(entry_ids.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ties happen only for identical ids, and stable_sort keeps their argument order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return natural(entry_ids[x], entry_ids[y]) < 0; });
  return order;
}

// Returns nullopt when the inner source has no slices. Otherwise each canonical position takes the
// slice at its argument index, and an index past the inner list throws.
std::optional<std::vector<std::optional<std::string_view>>> OrderedCaptures::slices() const {
  auto inner = inner_.slices();
  if (!inner) return std::nullopt;
  std::vector<std::optional<std::string_view>> out;
  out.reserve(order_.size());
  for (const std::size_t index : order_) {
    if (index >= inner->size()) throw std::out_of_range("capture list shorter than the join's order");
    out.push_back((*inner)[index]);
  }
  return out;
}

}  // namespace ql_simprep::surface_join_order
