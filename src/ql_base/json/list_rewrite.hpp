// Documents rewritten element by element on the pool: the elements of a list the reader has
// already accepted, each read again and written as the caller wants, in ordered text pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/value.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_base::json {

// `head`, the elements at `spans` each parsed and handed to `write(out, Value&&, run)`, which
// answers whether it wrote the element, then `tail`, as pieces to be joined in order; commas stand
// only between written elements. Runs of elements are worked on the pool, each into a piece of
// its own. The spans come from a text already read whole, so an element cannot fail to read; were
// one to fail, the first such failure in list order is answered, never a partial document. `run` is the index of the
// run being written (its piece is pieces[run + 1]), for callers that gather state per run; runs
// are `kElementRun` elements long.
inline constexpr std::size_t kElementRun = 256;

template <typename Write>
std::expected<std::vector<std::string>, Error> kept_element_pieces(std::span<const std::string_view> spans,
                                                                   std::string_view head, std::string_view tail,
                                                                   Write&& write) {
  const std::size_t runs = (spans.size() + kElementRun - 1) / kElementRun;
  std::vector<std::string> pieces(runs + 2);
  pieces.front() = head;
  std::vector<std::optional<Error>> failed(runs);
  ql_base::parallel::for_each_index(runs, [&](std::size_t k) {
    const std::size_t begin = k * kElementRun, end = std::min(spans.size(), begin + kElementRun);
    std::size_t bytes = 0;
    for (std::size_t p = begin; p < end; ++p) bytes += spans[p].size();
    std::string& out = pieces[k + 1];
    out.reserve(2 * bytes + 16);
    for (std::size_t p = begin; p < end; ++p) {
      auto element = parse(spans[p]);
      if (!element) {
        failed[k].emplace(std::move(element.error()));
        return;
      }
      const std::size_t mark = out.size();
      out += ',';
      if (!write(out, std::move(*element), k)) out.resize(mark);
    }
  });
  for (auto& f : failed)
    if (f) return std::unexpected(std::move(*f));
  // Every written element came with a comma before it; the first one of the list takes none.
  for (std::size_t k = 1; k + 1 < pieces.size(); ++k)
    if (!pieces[k].empty()) {
      pieces[k].erase(0, 1);
      break;
    }
  pieces.back() = tail;
  return pieces;
}

// `head`, the elements at `spans` each parsed and handed to `write(out, Value&&)`, separated by
// commas, then `tail`, as pieces to be joined in order. Runs of elements are worked on the pool,
// each into a piece of its own. The spans come from a text already read whole, so an element
// cannot fail to read; were one to fail, the first such failure in list order is answered, never
// a partial document.
template <typename Write>
std::expected<std::vector<std::string>, Error> element_pieces(std::span<const std::string_view> spans,
                                                              std::string_view head, std::string_view tail,
                                                              Write&& write) {
  return kept_element_pieces(spans, head, tail, [&](std::string& out, Value&& element, std::size_t) {
    write(out, std::move(element));
    return true;
  });
}

// Ordered pieces as one text, sized once.
inline std::string joined(std::span<const std::string> pieces) {
  std::size_t size = 0;
  for (const std::string& p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (const std::string& p : pieces) out += p;
  return out;
}

}  // namespace ql_base::json
