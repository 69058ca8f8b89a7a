#include "ql_geo/binary_frame/metadata.hpp"

#include <string>
#include <unordered_set>

#include "ql_base/json/pull.hpp"

namespace ql_geo::binary_frame::metadata {
namespace {

using ql_base::json::Error;
using ql_base::json::Next;
using ql_base::json::PullReader;

constexpr std::string_view kNestingLimit = "metadata nesting limit exceeded";
constexpr std::string_view kDuplicateKey = "duplicate metadata key";

class Checker {
 public:
  Checker(std::string_view text, std::uint32_t max_depth) : r_(text), max_(max_depth & 0xFFFF) {}

  std::expected<void, Error> run() {
    // Depth is checked before a value is read, so a limit of 0 refuses the document outright.
    if (max_ == 0) return std::unexpected(Error{std::string(kNestingLimit)});
    auto next = r_.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != Next::Object) return std::unexpected(r_.invalid_type("a JSON object"));
    if (auto e = object(0); !e) return e;
    return r_.finish();
  }

 private:
  // One value at `depth` (below the limit by the caller's check); containers recurse, and the
  // reader caps the recursion at 127 levels.
  std::expected<void, Error> value(std::uint32_t depth) {
    if (depth >= max_) {
      // Positioned at the refused value, after the pending `:` and any whitespace.
      (void)r_.peek();
      return std::unexpected(r_.error_here(std::string(kNestingLimit)));
    }
    auto next = r_.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    switch (*next) {
      case Next::Object: return object(depth);
      case Next::Array: return array(depth);
      default: return r_.skip_value();
    }
  }

  std::expected<void, Error> object(std::uint32_t depth) {
    if (auto e = r_.begin_object(); !e) return e;
    std::unordered_set<std::string> keys;
    for (;;) {
      auto key = r_.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      if (!keys.emplace(**key).second) return std::unexpected(r_.error_in_container(std::string(kDuplicateKey)));
      if (auto e = value(depth + 1); !e) return e;
    }
  }

  std::expected<void, Error> array(std::uint32_t depth) {
    if (auto e = r_.begin_array(); !e) return e;
    for (;;) {
      auto more = r_.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto e = value(depth + 1); !e) return e;
    }
  }

  PullReader r_;
  std::uint32_t max_;
};

}  // namespace

std::expected<void, FrameError> validate_metadata_object(std::string_view metadata, std::uint32_t max_depth) {
  Checker checker(metadata, max_depth);
  if (auto ok = checker.run(); !ok) return std::unexpected(FrameError::metadata(ok.error().message()));
  return {};
}

}  // namespace ql_geo::binary_frame::metadata
