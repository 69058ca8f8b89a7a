// The request body of one part of a split daylight request: the unsplit request with only the
// part's selection changed (its floors, its sensor range, or the floors of its buildings), every
// other member copied byte for byte so the worker sees the settings and geometry of the whole.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/plan.hpp"

namespace ql_simprep::interior_parts::plan {

// A part's body made ready but not yet placed: in order, stretches of the request and texts of
// its own (keys, separators, the part's floors, range and buildings texts), with their total
// size, so that a caller writes the body once, straight into memory of its own. A value repeated
// in the body (a floors list standing for every "floors" member) is held once. Refers into the
// request, which must outlive it.
class BodyPieces {
 public:
  std::size_t size() const noexcept { return size_; }
  // Writes the body at `out` (room for size() bytes); a large body on the pool.
  void place(char* out) const;

 private:
  friend class BodyWriter;
  std::deque<std::string> owned_;
  std::vector<std::string_view> pieces_;
  std::vector<std::size_t> at_;  // where each piece lands
  std::size_t size_ = 0;
};

// The body of `part` for the request text `request` (compact between members; whitespace inside
// copied values kept), as pieces.
std::expected<BodyPieces, PartsError> part_body_pieces(std::string_view request, const Part& part);

// The same body as one text.
std::expected<std::string, PartsError> part_body(std::string_view request, const Part& part);

}  // namespace ql_simprep::interior_parts::plan
