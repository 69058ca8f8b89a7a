#include "support/registry.hpp"

#include <string>
#include <unordered_map>

namespace quenlor_core::registry {

namespace {
// Function-local statics: binding groups register from static initialisers in any order.
std::unordered_map<std::string_view, Function*>& functions() {
  static std::unordered_map<std::string_view, Function*> m;
  return m;
}
std::unordered_map<std::string_view, Class>& classes() {
  static std::unordered_map<std::string_view, Class> m;
  return m;
}
}  // namespace

void add(Function* f) { functions().emplace(f->def.ml_name, f); }
void add(const Class& c) { classes().emplace(c.name, c); }

Function* find_function(std::string_view name) {
  auto it = functions().find(name);
  return it == functions().end() ? nullptr : it->second;
}

const Class* find_class(std::string_view name) {
  auto it = classes().find(name);
  return it == classes().end() ? nullptr : &it->second;
}

}  // namespace quenlor_core::registry
