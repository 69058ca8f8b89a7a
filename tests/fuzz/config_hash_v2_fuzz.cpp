// libFuzzer target: the schedule hash and the group hash over arbitrary texts. The input is cut
// at its first two line feeds into the model name, the control document and the group-hash map
// (a missing part is empty). Whatever the texts, each call gives 64 lowercase hex characters (a
// group hash may also be empty, for an empty group) or an error with a message, the same on a
// second call.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] config_hash_v2_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_geo/config_hash_v2/config_hash_v2.hpp"

namespace ch = ql_geo::config_hash_v2;

namespace {

bool is_hash(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view cut(std::string_view& rest) {
  const auto at = rest.find('\n');
  const std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view model = cut(rest);
  const std::string_view control = cut(rest);
  const std::string_view groups = rest;

  auto h = ch::config_hash_v2(model, control, groups);
  if (h) {
    if (!is_hash(*h)) std::abort();
  } else if (h.error().message().empty()) {
    std::abort();
  }
  auto h2 = ch::config_hash_v2(model, control, groups);
  if (h.has_value() != h2.has_value() || (h && *h != *h2) || (!h && h.error().message() != h2.error().message()))
    std::abort();

  for (std::string_view group : {control, groups}) {
    auto g = ch::config_group_hash(model, "group", group);
    if (g) {
      if (!g->empty() && !is_hash(*g)) std::abort();
    } else if (g.error().message().empty()) {
      std::abort();
    }
  }
  return 0;
}
