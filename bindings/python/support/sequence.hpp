// List parameters read from any Python sequence except a `str`. The sequence is first copied
// into a tuple (a strong reference to every item), so an item whose __float__ or __index__
// changes the caller's container cannot free an item still being converted. TypeError and
// OverflowError texts carry the "argument '{name}': " prefix of the binding layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/python.hpp"

namespace quenlor_core::sequence {

// Numbers as the interpreter converts them to float.
std::optional<std::vector<double>> f64s(PyObject* o, const char* name);
// Non-negative integers below 2^32 (OverflowError outside that range).
std::optional<std::vector<std::uint32_t>> u32s(PyObject* o, const char* name);
// Sequences of exactly three numbers each; another length is TypeError
// "argument '{name}': expected a sequence of length 3 (got {n})".
std::optional<std::vector<std::array<double, 3>>> points3(PyObject* o, const char* name);

}  // namespace quenlor_core::sequence
