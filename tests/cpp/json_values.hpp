// Short builders of JSON value trees for writer tests: u(1), f(0.5), s("x"), arr({...}),
// obj({{"k", v}}).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"

namespace json_values {

using ql_base::json::Array;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

inline Value u(std::uint64_t x) { return Value(x); }
inline Value i(std::int64_t x) { return Value(x); }
inline Value f(double x) { return Value(x); }
inline Value s(std::string x) { return Value(std::move(x)); }
inline Value arr(std::vector<Value> xs) { return Value(Array(std::move(xs))); }
inline Value obj(std::vector<Member> ms) { return Value(Object(std::move(ms))); }

}  // namespace json_values
