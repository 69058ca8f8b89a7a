// The one error type of the vegetation code: tree instancing and meshing raise it, and so does
// the boxing of a tile's trees. Its message is the text a host sees.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ql_simprep::vegetation {

struct EmptyRegistry {};
struct ModelNotFound {
  std::string model_id;
};
struct CorruptInstances {
  std::string message;
};
struct RegistryVersionMismatch {
  std::string instances_version;
  std::string decoder_version;
};
struct MalformedSheet {
  std::string sheet;  // written quoted in the message
  std::string field;  // "coordinates" or "indices"
  std::string detail;
};

class VegetationError {
 public:
  using Variant = std::variant<EmptyRegistry, ModelNotFound, CorruptInstances, RegistryVersionMismatch, MalformedSheet>;

  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  VegetationError(E&& e) : v_(std::forward<E>(e)) {}  // NOLINT: every variant is an error

  const Variant& variant() const noexcept { return v_; }
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace ql_simprep::vegetation
