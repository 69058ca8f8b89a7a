// What the calls that end in a tree of ground-material layers share: letting go of the tree on
// the pool, and handing its text to Python without a joined copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/value.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"

namespace quenlor_core::ground_layers_result {

// Lets go of a large tree of layers on the pool: the long lists of the members' values (a
// layer's features) in runs of elements, so a few large layers still use every thread; then the
// rest, a member per task.
inline void drop_in_parallel(ql_base::json::Object& members) {
  namespace json = ql_base::json;
  constexpr std::size_t kRun = 256;
  std::vector<json::Array*> lists;
  auto add = [&](json::Value& v) {
    if (v.is_array() && v.as_array().size() > kRun) lists.push_back(&v.as_array());
  };
  for (json::Member& m : members) {
    add(m.value);
    if (m.value.is_object())
      for (json::Member& inner : m.value.as_object()) add(inner.value);
  }
  struct Run {
    json::Array* list;
    std::size_t begin, end;
  };
  std::vector<Run> runs;
  for (json::Array* list : lists)
    for (std::size_t b = 0; b < list->size(); b += kRun) runs.push_back({list, b, std::min(list->size(), b + kRun)});
  ql_base::parallel::for_each_index(runs.size(), [&](std::size_t r) {
    for (std::size_t i = runs[r].begin; i < runs[r].end; ++i) (*runs[r].list)[i] = json::Value();
  });
  ql_base::parallel::for_each_index(members.size(), [&](std::size_t i) { json::Value gone = std::move(members[i].value); });
  members = {};
}

// Text made ready in pieces, placed straight into a new bytes object on the pool with the lock
// released: a large result is neither copied once more nor freed whole here.
inline PyObject* placed(ql_base::json::PlainPieces&& pieces) {
  ql_base::json::PlainPieces text = std::move(pieces);
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text.size()));
  if (!bytes) return errors::pending_or_system_error();
  char* room = PyBytes_AsString(bytes);
  without_gil([&] { text.place(room); });
  return bytes;
}

}  // namespace quenlor_core::ground_layers_result
