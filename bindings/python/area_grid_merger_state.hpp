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
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ql_geo/area_grid_merger/area_grid_merger.hpp"
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"

namespace quenlor_core::area_grid_merger {

inline constexpr std::string_view kPoisoned = "area grid merger is poisoned";
inline constexpr std::string_view kFinished = "area grid merger is finished: push() after finish() is refused";

struct State {
  std::unique_ptr<ql_geo::area_grid_merger::AreaGridMerger> merger;  // null once `finish` took it
  std::uint64_t pending = 0;
  bool finished = false;
  bool poisoned = false;
  std::mutex mu;
  std::condition_variable drained;
};

// How a call ended, for the binding to turn into Python: None, a reason `str`, ValueError,
// MemoryError or the internal fault.
struct Outcome {
  enum class Kind : std::uint8_t { Done, Reason, Error, NoMemory, Fault };
  Kind kind = Kind::Done;
  std::string text;

  static Outcome done() { return {}; }
  static Outcome reason(std::string t) { return {Kind::Reason, std::move(t)}; }
  static Outcome error(std::string_view t) { return {Kind::Error, std::string(t)}; }
  static Outcome no_memory() { return {Kind::NoMemory, {}}; }
  static Outcome fault(std::string_view t) { return {Kind::Fault, std::string(t)}; }
};

// One push. `decode` turns the archive into a tile or a reason; it runs with no lock held.
template <class Decode>
Outcome push(State& s, std::uint64_t row, std::uint64_t col, std::string_view archive, Decode&& decode) {
  {
    std::lock_guard lock(s.mu);
    if (s.poisoned) return Outcome::error(kPoisoned);
    if (s.finished) return Outcome::error(kFinished);
    ++s.pending;
  }
  std::expected<ql_geo::area_grid_tile::GridTile, std::string> tile = std::unexpected(std::string());
  Outcome failed = Outcome::done();
  try {
    tile = decode(archive);
  } catch (const std::bad_alloc&) {
    failed = Outcome::no_memory();
  } catch (...) {
    failed = Outcome::fault("unknown internal fault while decoding a tile");
  }
  std::unique_lock lock(s.mu);
  --s.pending;
  s.drained.notify_all();
  if (s.poisoned) return Outcome::error(kPoisoned);
  if (failed.kind != Outcome::Kind::Done) return failed;
  if (!tile) return Outcome::reason(std::move(tile.error()));
  if (!s.merger) return Outcome::error(kFinished);
  try {
    auto pushed = s.merger->push(row, col, std::move(*tile));
    if (!pushed) return Outcome::error(pushed.error());
    if (*pushed) return Outcome::reason(std::move(**pushed));
    return Outcome::done();
  } catch (const std::bad_alloc&) {
    // The merger's push leaves it as it was when memory runs out.
    return Outcome::no_memory();
  } catch (...) {
    s.poisoned = true;
    return Outcome::fault("unknown internal fault while merging a tile");
  }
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
  return std::move(s.merger);
}

}  // namespace quenlor_core::area_grid_merger
