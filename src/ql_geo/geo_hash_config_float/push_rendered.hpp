// The rendered number text shared by the configuration hash and the canonical frame metadata:
// ".0" kept on integral values, plain decimals for 1e-5 <= |x| < 1e16, exponent form otherwise.
#pragma once

#include <string>
#include <string_view>

#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::geo_hash_config_float {

// Appends the text of the number (-)0.d1..dk × 10^n, given its significant digits.
inline void push_rendered(std::string& out, bool negative, std::string_view digits, int n) {
  ql_base::numtext::push_rendered(out, negative, digits, n);
}

// The same for a finite double (its shortest round-trip digits; -0.0 gives "-0.0").
inline void push_rendered(std::string& out, double x) { ql_base::numtext::push_rendered(out, x); }

}  // namespace ql_geo::geo_hash_config_float
