// A cell filled at most once, by whichever thread reaches it first; every later reader, on any
// thread, sees the same content. Small (one state byte beside the value), since a site keeps
// one per (tile, mesh): millions can exist.
//
//   OnceCell<std::optional<Sha256>> leaf;
//   const auto& digest = leaf.get_or_init([&] { return compute(); });
//
// A thread that finds the cell being filled waits for it. When the filling function throws, the
// cell is left empty for the next caller and the exception propagates.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

namespace ql_base::once_cell {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The content once filled, else nullptr.
  const T* get() const noexcept {
    return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr;
  }

  template <class F>
  const T& get_or_init(F&& fill) {
    for (;;) {
      std::uint8_t s = state_.load(std::memory_order_acquire);
      if (s == kReady) return *value_;
      if (s == kEmpty && state_.compare_exchange_strong(s, kFilling, std::memory_order_acquire)) {
        try {
          value_.emplace(std::forward<F>(fill)());
        } catch (...) {
          state_.store(kEmpty, std::memory_order_release);
          state_.notify_all();
          throw;
        }
        state_.store(kReady, std::memory_order_release);
        state_.notify_all();
        return *value_;
      }
      if (s == kFilling) state_.wait(kFilling, std::memory_order_acquire);
    }
  }

 private:
  static constexpr std::uint8_t kEmpty = 0, kFilling = 1, kReady = 2;
  std::atomic<std::uint8_t> state_{kEmpty};
  std::optional<T> value_;
};

}  // namespace ql_base::once_cell
