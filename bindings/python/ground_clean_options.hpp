// The optional trailing arguments of every call that ends in the ground clean: default_layer
// (str or None) and z_step (number or None).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ql_simprep/ground_clean/ground_clean.hpp"
#include "support/args.hpp"
#include "support/python.hpp"

namespace quenlor_core::ground_clean_options {

struct Options {
  std::optional<std::string> default_layer;
  double z_step = ql_simprep::ground_clean::kDefaultZStep;
};

// False when an argument fails, its exception set.
inline bool read_options(PyObject* default_obj, PyObject* z_obj, Options& out) {
  if (default_obj && default_obj != Py_None) {
    auto name = arg::str(default_obj, "default_layer");
    if (!name) return false;
    out.default_layer = std::move(*name);
  }
  if (z_obj && z_obj != Py_None) {
    auto z = arg::f64(z_obj, "z_step");
    if (!z) return false;
    out.z_step = *z;
  }
  return true;
}

}  // namespace quenlor_core::ground_clean_options
