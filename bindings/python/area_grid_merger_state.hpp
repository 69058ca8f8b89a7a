// The shared state behind one AreaGridMerger object, free of the interpreter so that its locking
// can be exercised on its own: the kernel merger, the count of admitted pushes, the finished and
// poisoned flags, one mutex and the condition variable that `finish` waits on.
//
// A push is admitted under the lock, decodes its archive with no lock held, and merges under the
// lock again; `finish` refuses later pushes at once, waits until every admitted push has ended,
// takes the merger out and computes the grid after releasing the lock. Every exit of an admitted
// push lowers the count and wakes the waiters, so a `finish` never waits on a push that is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ql_geo/area_grid_merger/area_grid_merger.hpp"
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"
#include "ql_geo/result_archive/content.hpp"

namespace quenlor_core::area_grid_merger {

inline constexpr std::string_view kPoisoned = "area grid merger is poisoned";
inline constexpr std::string_view kFinished = "area grid merger is finished: push() after finish() is refused";

struct State {
  std::unique_ptr<ql_geo::area_grid_merger::AreaGridMerger> merger;  // null once `finish` took it
  std::uint64_t pending = 0;
  // Admitted pushes decoding now, and how many may at once. More decodes than there are cores to
  // run them only take turns on the cores, each with its own inflated archive resident; a push
  // beyond the bound waits (admitted, holding no lock) until one ends.
  std::uint64_t decoding = 0;
  std::uint64_t max_decoding = std::numeric_limits<std::uint64_t>::max();
  bool finished = false;
  bool poisoned = false;
  // Inflated archives' blocks kept for the next pushes (at most one per push running at once):
  // a tile is then inflated into memory that is already mapped. Freed by `finish`.
  std::vector<ql_geo::result_archive::Content> spares;
  std::mutex mu;
  std::condition_variable drained;
  std::condition_variable decode_slot;  // one waiting push woken per decode that ends
};

// A spare block larger than this is let go: one outsized archive does not stay resident.
inline constexpr std::size_t kMaxSpareBytes = std::size_t{16} << 20;

// How a call ended, for the binding to turn into Python: None, a reason `str`, ValueError,
// MemoryError (GridNoMemory: the area grid itself could not be had, which the message names) or
// the internal fault.
struct Outcome {
  enum class Kind : std::uint8_t { Done, Reason, Error, NoMemory, Fault, GridNoMemory };
  Kind kind = Kind::Done;
  std::string text;

  static Outcome done() { return {}; }
  static Outcome reason(std::string t) { return {Kind::Reason, std::move(t)}; }
  static Outcome error(std::string_view t) { return {Kind::Error, std::string(t)}; }
  static Outcome no_memory() { return {Kind::NoMemory, {}}; }
  static Outcome grid_no_memory() { return {Kind::GridNoMemory, {}}; }
  static Outcome fault(std::string_view t) { return {Kind::Fault, std::string(t)}; }
};

// One push. `decode` turns the archive into a tile or a reason; it runs with no lock held. A
// decoder that also takes a content (area_grid_tile::decode_tile_in) inflates into a spare
// block of the state, and its tile may point into that block; the default strategy then places
// the crop straight from it, and for the wind strategies the owned tile is made here, before
// the lock is taken again.
template <class Decode>
Outcome push(State& s, std::uint64_t row, std::uint64_t col, std::string_view archive, Decode&& decode) {
  namespace agt = ql_geo::area_grid_tile;
  using ql_geo::result_archive::Content;
  constexpr bool kIntoContent = std::is_invocable_v<Decode&, std::string_view, Content&>;
  Content content;
  bool in_place = false;
  {
    std::unique_lock lock(s.mu);
    if (s.poisoned) return Outcome::error(kPoisoned);
    if (s.finished) return Outcome::error(kFinished);
    ++s.pending;
    s.decode_slot.wait(lock, [&] { return s.decoding < s.max_decoding || s.poisoned; });
    if (s.poisoned) {
      --s.pending;
      s.drained.notify_all();
      return Outcome::error(kPoisoned);
    }
    ++s.decoding;
    // The merger is there until `finish` takes it, which waits for this push.
    in_place = s.merger->strategy() == ql_geo::area_grid_merger::Strategy::Default;
    if (kIntoContent && !s.spares.empty()) {
      content = std::move(s.spares.back());
      s.spares.pop_back();
    }
  }
  std::expected<agt::DecodedTile, std::string> tile = std::unexpected(std::string());
  Outcome failed = Outcome::done();
  try {
    if constexpr (kIntoContent) {
      tile = decode(archive, content);
      if (tile && !in_place)
        if (const auto* frame = std::get_if<agt::FrameTile>(&*tile)) *tile = frame->owned();
    } else {
      auto owned = decode(archive);
      if (owned) tile = std::move(*owned);
      else tile = std::unexpected(std::move(owned.error()));
    }
  } catch (const std::bad_alloc&) {
    failed = Outcome::no_memory();
  } catch (...) {
    failed = Outcome::fault("unknown internal fault while decoding a tile");
  }
  std::unique_lock lock(s.mu);
  --s.decoding;
  --s.pending;
  s.decode_slot.notify_one();
  s.drained.notify_all();
  auto merged = [&]() -> Outcome {
    if (s.poisoned) return Outcome::error(kPoisoned);
    if (failed.kind != Outcome::Kind::Done) return failed;
    if (!tile) return Outcome::reason(std::move(tile.error()));
    if (!s.merger) return Outcome::error(kFinished);
    try {
      auto pushed = std::visit([&](auto& t) { return s.merger->push(row, col, std::move(t)); }, *tile);
      if (!pushed) return Outcome::error(pushed.error());
      if (*pushed) return Outcome::reason(std::move(**pushed));
      return Outcome::done();
    } catch (const std::bad_alloc&) {
      // The merger's push leaves it as it was when memory runs out. What it allocates is the
      // area canvas (made, or widened to doubles); a tile's own memory was had before.
      return Outcome::grid_no_memory();
    } catch (...) {
      s.poisoned = true;
      s.decode_slot.notify_all();
      return Outcome::fault("unknown internal fault while merging a tile");
    }
  }();
  // The tile is placed (or dropped): its block may serve the next push.
  if (s.merger && !s.poisoned && content.capacity() != 0 && content.capacity() <= kMaxSpareBytes) {
    try {
      s.spares.push_back(std::move(content));
    } catch (const std::bad_alloc&) {
    }
  }
  return merged;
}

// Marks the state finished, waits for the admitted pushes and takes the merger out; the caller
// computes the grid from it with no lock held.
inline std::expected<std::unique_ptr<ql_geo::area_grid_merger::AreaGridMerger>, Outcome> take_for_finish(State& s) {
  std::unique_lock lock(s.mu);
  if (s.poisoned) return std::unexpected(Outcome::error(kPoisoned));
  if (s.finished) return std::unexpected(Outcome::error(kFinished));
  s.finished = true;
  s.drained.wait(lock, [&] { return s.pending == 0 || s.poisoned; });
  if (s.poisoned) return std::unexpected(Outcome::error(kPoisoned));
  if (!s.merger) return std::unexpected(Outcome::error(kFinished));
  std::vector<ql_geo::result_archive::Content>().swap(s.spares);  // no push can take one now
  return std::move(s.merger);
}

}  // namespace quenlor_core::area_grid_merger
