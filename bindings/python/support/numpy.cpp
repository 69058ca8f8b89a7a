/*
 * Reads NumPy arrays as typed native columns and makes new arrays, importing NumPy on first use.
 * An array is checked through ndarray's own descriptors for dtype and __array_interface__. Its
 * data address is registered in a process-wide hold table, so shared readers and one exclusive
 * holder of the same buffer exclude each other. A Column keeps the array referenced and its hold
 * taken until it is destroyed, and data() checks the array again before its address is used.
 * HeldValues picks the accepted value dtype and, for int16, pairs it with a divisor and a validity
 * column.
 */
#include "support/numpy.hpp"

#include <string>
#include <unordered_map>

#include "support/errors.hpp"

namespace quenlor_core::numpy {

namespace {

namespace sv = ql_geo::surface_values_view;

// Indexed by a Dtype's integer value: each name pairs with its element size in bytes at the same
// position in kSizes, so both tables follow the Dtype order.
constexpr const char* kNames[] = {"float64", "float32", "uint32", "uint8", "uint16", "int16", "float16"};
constexpr std::size_t kSizes[] = {8, 4, 4, 1, 2, 2, 2};

// NumPy's objects, looked up once per process with the lock held and kept for its life.
struct Api {
  PyObject* ndarray = nullptr;
  PyObject* empty = nullptr;
  PyObject* interface_get = nullptr;  // ndarray.__array_interface__ (a descriptor)
  PyObject* dtype_get = nullptr;      // ndarray.dtype (a descriptor)
  PyObject* dtypes[7] = {};
};

// The static Api is filled only when every lookup and all seven dtype objects succeed. Otherwise
// nullptr is returned with the import or attribute error pending, the Refs drop what they hold,
// and the next call tries again. The released references are kept for the life of the process.
const Api* api() {
  static Api a;
  static bool ready = false;
  if (ready) return &a;
  Ref np(PyImport_ImportModule("numpy"));
  if (!np) return nullptr;
  Ref ndarray(PyObject_GetAttrString(np.get(), "ndarray"));
  Ref empty(ndarray ? PyObject_GetAttrString(np.get(), "empty") : nullptr);
  Ref dtype(empty ? PyObject_GetAttrString(np.get(), "dtype") : nullptr);
  Ref iface(dtype ? PyObject_GetAttrString(ndarray.get(), "__array_interface__") : nullptr);
  Ref dget(iface ? PyObject_GetAttrString(ndarray.get(), "dtype") : nullptr);
  if (!dget) return nullptr;
  Api fresh;
  // Dtypes made before a failure are released here, because fresh is a plain struct that owns
  // nothing.
  for (int i = 0; i < 7; ++i) {
    PyObject* d = PyObject_CallFunction(dtype.get(), "s", kNames[i]);
    if (!d) {
      for (int j = 0; j < i; ++j) Py_DECREF(fresh.dtypes[j]);
      return nullptr;
    }
    fresh.dtypes[i] = d;
  }
  fresh.ndarray = ndarray.release();
  fresh.empty = empty.release();
  fresh.interface_get = iface.release();
  fresh.dtype_get = dget.release();
  a = fresh;
  ready = true;
  return &a;
}

// Shared holds count up; an exclusive hold is -1. Guarded by the interpreter lock.
std::unordered_map<const void*, long>& holds() {
  // Allocated once and never freed, so the table still exists for any Hold destroyed late in the
  // process.
  static auto* m = new std::unordered_map<const void*, long>();
  return *m;
}

// Calls the descriptor's __get__ with the object and its type, so ndarray's own attribute is read
// even where a subclass overrides it.
Ref descriptor_get(PyObject* descr, PyObject* o) {
  return Ref(PyObject_CallMethod(descr, "__get__", "OO", o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
}

struct Interface {
  void* data = nullptr;
  std::size_t size = 0;
  bool contiguous = false;
};

// Reads ndarray.__array_interface__ of `o`, known to be an array of `itemsize`-byte elements.
std::optional<Interface> read_interface(const Api& a, PyObject* o, std::size_t itemsize) {
  // The dict's data entry is a tuple whose first item is the address, and shape is a tuple of
  // dimensions. size is their product, so a (3, 4) array has 12 elements and a shape of () has 1.
  Ref d = descriptor_get(a.interface_get, o);
  if (!d) return std::nullopt;
  if (!PyDict_Check(d.get())) {
    errors::fault("array interface is not a dict");
    return std::nullopt;
  }
  PyObject* data = PyDict_GetItemString(d.get(), "data");
  PyObject* shape = PyDict_GetItemString(d.get(), "shape");
  PyObject* strides = PyDict_GetItemString(d.get(), "strides");
  if (!data || !shape || !PyTuple_Check(data) || PyTuple_Size(data) < 1 || !PyTuple_Check(shape)) {
    errors::fault("array interface without data or shape");
    return std::nullopt;
  }
  Interface out;
  out.data = PyLong_AsVoidPtr(PyTuple_GetItem(data, 0));
  if (PyErr_Occurred()) return std::nullopt;
  const Py_ssize_t ndim = PyTuple_Size(shape);
  std::vector<Py_ssize_t> dims(static_cast<std::size_t>(ndim));
  std::size_t size = 1;
  for (Py_ssize_t i = 0; i < ndim; ++i) {
    dims[i] = PyLong_AsSsize_t(PyTuple_GetItem(shape, i));
    if (dims[i] < 0) {
      if (!PyErr_Occurred()) errors::fault("negative array dimension");
      return std::nullopt;
    }
    size *= static_cast<std::size_t>(dims[i]);
  }
  out.size = size;
  out.contiguous = true;
  // Strides of None mean C order under the array interface rules. An empty array is taken as
  // contiguous without looking at its strides.
  if (strides && strides != Py_None && size > 0) {
    if (!PyTuple_Check(strides) || PyTuple_Size(strides) != ndim) {
      errors::fault("array interface with malformed strides");
      return std::nullopt;
    }
    Py_ssize_t expected = static_cast<Py_ssize_t>(itemsize);
    // Walks the dimensions from last to first, expecting each stride to equal one step's bytes in
    // that dimension; a dimension of length 1 is never checked. Example: a float64 (3, 4) array
    // needs strides (32, 8), while its transpose with strides (8, 32) is not contiguous.
    for (Py_ssize_t i = ndim - 1; i >= 0; --i) {
      const Py_ssize_t s = PyLong_AsSsize_t(PyTuple_GetItem(strides, i));
      if (s == -1 && PyErr_Occurred()) return std::nullopt;
      if (dims[i] != 1 && s != expected) out.contiguous = false;
      expected *= dims[i];
    }
  }
  return out;
}

PyObject* array_error(const char* name, Dtype dtype) {
  return errors::value_error(std::string(name) + " must be a numpy array of " + kNames[static_cast<int>(dtype)]);
}

}  // namespace

const char* dtype_name(Dtype d) noexcept { return kNames[static_cast<int>(d)]; }

// The current hold is released through the destructor before the other's key is taken over. The
// moved-from hold keeps no key, so its destructor does nothing.
Hold& Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    this->~Hold();
    key_ = o.key_;
    exclusive_ = o.exclusive_;
    o.key_ = nullptr;
  }
  return *this;
}

// An exclusive entry is removed outright; a shared count is decremented and removed at zero.
// Example: two readers give 2, one release leaves 1, and the second erases the key. A key missing
// from the table is ignored.
Hold::~Hold() {
  if (!key_) return;
  auto& m = holds();
  auto it = m.find(key_);
  if (it == m.end()) return;
  if (exclusive_ || --it->second == 0) m.erase(it);
}

// Refused when an exclusive hold is asked for while the key is held at all, or a shared hold while
// an exclusive one (-1) is held. Shared holds on one address stack up. A refusal sets only the
// reason text, not a Python error.
std::optional<Hold> Hold::take(const void* key, bool exclusive, const char** reason) {
  auto& m = holds();
  auto it = m.find(key);
  if (it != m.end() && (exclusive || it->second < 0)) {
    *reason = "The given array is already borrowed";
    return std::nullopt;
  }
  if (exclusive)
    m.emplace(key, -1);
  else
    ++m[key];
  Hold h;
  h.key_ = key;
  h.exclusive_ = exclusive;
  return h;
}

// Returns 1 or 0 as isinstance does, or -1 with an error pending when NumPy cannot be loaded or
// the check raises.
int is_array(PyObject* o) {
  const Api* a = api();
  if (!a) return -1;
  return PyObject_IsInstance(o, a->ndarray);
}

// Uses the same -1/0/1 convention, comparing with NumPy's own dtype equality against the cached
// dtype object.
int has_dtype(PyObject* o, Dtype dtype) {
  const Api* a = api();
  if (!a) return -1;
  Ref d = descriptor_get(a->dtype_get, o);
  if (!d) return -1;
  return PyObject_RichCompareBool(d.get(), a->dtypes[static_cast<int>(dtype)], Py_EQ);
}

// The checks run in order: type, dtype, interface, hold, then contiguity. An address already
// borrowed raises ValueError "{name} cannot be read now: ...". A hold taken before a later refusal
// is released when its optional goes out of scope.
std::optional<Column> column(PyObject* o, const char* name, Dtype dtype) {
  int ok = is_array(o);
  if (ok == 1) ok = has_dtype(o, dtype);
  if (ok < 0) return std::nullopt;
  if (ok == 0) {
    array_error(name, dtype);
    return std::nullopt;
  }
  auto iface = read_interface(*api(), o, kSizes[static_cast<int>(dtype)]);
  if (!iface) return std::nullopt;
  const char* reason = "";
  auto hold = Hold::take(iface->data, false, &reason);
  if (!hold) {
    errors::value_error(std::string(name) + " cannot be read now: " + reason);
    return std::nullopt;
  }
  if (!iface->contiguous) {
    errors::value_error(std::string(name) + " must be C-contiguous (use numpy.ascontiguousarray)");
    return std::nullopt;
  }
  Column c;
  // The Column keeps its own reference to the array, so the buffer stays alive until data() is
  // called.
  c.array_ = Ref::borrow(o);
  c.name_ = name;
  c.dtype_ = dtype;
  c.size_ = iface->size;
  c.hold_ = std::move(*hold);
  return c;
}

std::optional<const void*> Column::data() const {
  // Code run since the check (an `__index__`, a finaliser) may have reshaped or retyped the array.
  const int ok = has_dtype(array_.get(), dtype_);
  if (ok < 0) return std::nullopt;
  auto iface = ok ? read_interface(*api(), array_.get(), kSizes[static_cast<int>(dtype_)]) : std::nullopt;
  if (ok && !iface) return std::nullopt;
  // A dtype that no longer matches, lost contiguity or a changed element count raise ValueError
  // "{name} changed while the call held it". The address is read afresh each time.
  if (!ok || !iface->contiguous || iface->size != size_) {
    errors::value_error(std::string(name_) + " changed while the call held it");
    return std::nullopt;
  }
  return static_cast<const void*>(iface->data);
}

// Makes numpy.empty(n, dtype), whose contents are uninitialized, and data is the address to fill.
// No hold is taken on the new array.
std::optional<NewArray> empty(std::size_t n, Dtype dtype) {
  const Api* a = api();
  if (!a) return std::nullopt;
  NewArray out;
  out.array = Ref(PyObject_CallFunction(a->empty, "nO", static_cast<Py_ssize_t>(n), a->dtypes[static_cast<int>(dtype)]));
  if (!out.array) return std::nullopt;
  auto iface = read_interface(*a, out.array.get(), kSizes[static_cast<int>(dtype)]);
  if (!iface) return std::nullopt;
  out.data = iface->data;
  return out;
}

// The values array decides the path. int16 needs both value_divisor and valid; a float dtype
// accepts neither, except a divisor that is exactly the integer 1.
std::optional<HeldValues> HeldValues::make(PyObject* values, PyObject* divisor, PyObject* valid) {
  const int arr = is_array(values);
  if (arr < 0) return std::nullopt;
  if (arr == 0) {
    errors::value_error("values must be a numpy array");
    return std::nullopt;
  }
  const int i16 = has_dtype(values, Dtype::I16);
  if (i16 < 0) return std::nullopt;
  HeldValues h;
  if (i16) {
    if (!divisor || !valid) {
      errors::value_error("int16 values need value_divisor and valid");
      return std::nullopt;
    }
    // Only a true integer: a bool is never one here, and nothing user-defined runs.
    unsigned long long d = 0;
    // A negative divisor, or one too large for unsigned long long, clears its OverflowError and is
    // refused with the same ValueError as one above 4294967295.
    bool fits = PyLong_Check(divisor) && !PyBool_Check(divisor);
    if (fits) {
      d = PyLong_AsUnsignedLongLong(divisor);
      if (PyErr_Occurred()) {
        PyErr_Clear();
        fits = false;
      }
    }
    if (!fits || d > 0xFFFFFFFFull) {
      errors::value_error("value_divisor must be an integer from 1 to 1000000");
      return std::nullopt;
    }
    auto v = column(values, "values", Dtype::I16);
    if (!v) return std::nullopt;
    auto b = column(valid, "valid", Dtype::U8);
    if (!b) return std::nullopt;
    h.dtype_ = Dtype::I16;
    h.divisor_ = static_cast<std::uint32_t>(d);
    h.values_ = std::move(*v);
    h.valid_ = std::move(*b);
    return h;
  }
  // Example: float32 values with value_divisor=1 pass, while value_divisor=10, 1.0 or True, or any
  // valid argument, raise ValueError.
  bool one = !divisor;
  if (divisor && PyLong_Check(divisor) && !PyBool_Check(divisor)) {
    int overflow = 0;
    one = PyLong_AsLongLongAndOverflow(divisor, &overflow) == 1 && overflow == 0;
    if (PyErr_Occurred()) return std::nullopt;
  }
  if (valid || !one) {
    errors::value_error("value_divisor and valid are for int16 values only");
    return std::nullopt;
  }
  // Tried in the order float16, float32, float64, and the first matching dtype is taken.
  for (Dtype d : {Dtype::F16, Dtype::F32, Dtype::F64}) {
    const int is = has_dtype(values, d);
    if (is < 0) return std::nullopt;
    if (!is) continue;
    auto v = column(values, "values", d);
    if (!v) return std::nullopt;
    h.dtype_ = d;
    h.values_ = std::move(*v);
    return h;
  }
  errors::value_error("values must be float16, float32, float64 or int16");
  return std::nullopt;
}

// Each branch takes a typed slice of the held column; float16 is read as raw 16-bit patterns, and
// int16 is paired with its valid bytes and its divisor. Any dtype not listed is read as float64.
std::optional<sv::ValueView> HeldValues::view() const {
  switch (dtype_) {
    case Dtype::F16: {
      auto s = values_.slice<std::uint16_t>();
      if (!s) return std::nullopt;
      return sv::ValueView{sv::F16View{*s}};
    }
    case Dtype::F32: {
      auto s = values_.slice<float>();
      if (!s) return std::nullopt;
      return sv::ValueView{sv::F32View{*s}};
    }
    case Dtype::I16: {
      auto s = values_.slice<std::int16_t>();
      if (!s) return std::nullopt;
      auto b = valid_->slice<std::uint8_t>();
      if (!b) return std::nullopt;
      return sv::ValueView{sv::I16View{*s, *b, divisor_}};
    }
    default: {
      auto s = values_.slice<double>();
      if (!s) return std::nullopt;
      return sv::ValueView{sv::F64View{*s}};
    }
  }
}

}  // namespace quenlor_core::numpy
