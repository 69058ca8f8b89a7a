// NumPy arrays without the buffer protocol (absent from the 3.9 stable interface): arrays are
// read through `__array_interface__`, taken from `numpy.ndarray` itself so that a subclass cannot
// substitute its own. Every array the binding reads is held for the call and registered with a
// module-wide tracker of shared and exclusive holds; result arrays come from `numpy.empty` and
// are filled in place, so they own their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "ql_geo/surface_values_view/surface_values_view.hpp"
#include "support/python.hpp"

namespace quenlor_core::numpy {

enum class Dtype { F64, F32, U32, U8, U16, I16, F16 };

const char* dtype_name(Dtype d) noexcept;  // "float64", "uint32", ...

// A shared (read-only) hold on an array's memory: refused while anyone holds it exclusively.
// Released on destruction.
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& o) noexcept : key_(o.key_), exclusive_(o.exclusive_) { o.key_ = nullptr; }
  Hold& operator=(Hold&& o) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  // Null with the tracker's reason when the memory at `key` is held in the other mode.
  static std::optional<Hold> take(const void* key, bool exclusive, const char** reason);

 private:
  const void* key_ = nullptr;
  bool exclusive_ = false;
};

// A held, C-contiguous array of one dtype. `slice` reads its data where it is now, so take the
// slices only after the last Python code of the call has run.
class Column {
 public:
  std::size_t size() const noexcept { return size_; }
  PyObject* object() const noexcept { return array_.get(); }
  // Null with ValueError set when the array changed since it was checked.
  template <class T>
  std::optional<std::span<const T>> slice() const {
    auto p = data();
    if (!p) return std::nullopt;
    return std::span<const T>(static_cast<const T*>(*p), size_);
  }

 private:
  friend std::optional<Column> column(PyObject*, const char*, Dtype);
  std::optional<const void*> data() const;
  Ref array_;
  const char* name_ = "";
  Dtype dtype_ = Dtype::F64;
  std::size_t size_ = 0;
  Hold hold_;
};

// Checks `o` in this order: a NumPy array of a dtype equal to `dtype` ("{name} must be a numpy
// array of {dtype}"), not held for writing ("{name} cannot be read now: {reason}"), C-contiguous
// ("{name} must be C-contiguous (use numpy.ascontiguousarray)"). Null with ValueError set.
std::optional<Column> column(PyObject* o, const char* name, Dtype dtype);

// Whether `o` is a NumPy array (-1 with an exception set when NumPy cannot be imported).
int is_array(PyObject* o);
// Whether `o`'s dtype equals `dtype` (-1 on error).
int has_dtype(PyObject* o, Dtype dtype);

// A new one-dimensional array of `n` elements, and its writable data.
struct NewArray {
  Ref array;
  void* data = nullptr;
};
std::optional<NewArray> empty(std::size_t n, Dtype dtype);

// The value column and its companions, held for the call.
class HeldValues {
 public:
  // `divisor` and `valid` may be null (absent). Null with the exception set on refusal.
  static std::optional<HeldValues> make(PyObject* values, PyObject* divisor, PyObject* valid);
  // The borrowed view of the held arrays; null with ValueError set when an array changed.
  std::optional<ql_geo::surface_values_view::ValueView> view() const;
  Dtype dtype() const noexcept { return dtype_; }
  std::size_t size() const noexcept { return values_.size(); }

 private:
  Dtype dtype_ = Dtype::F64;
  std::uint32_t divisor_ = 1;
  Column values_;
  std::optional<Column> valid_;
};

}  // namespace quenlor_core::numpy
