#include "ql_simprep/vegetation/vegetation.hpp"

#include "ql_base/debug_quote/quote.hpp"

namespace ql_simprep::vegetation {

namespace {

struct Text {
  std::string operator()(const EmptyRegistry&) const { return "empty vegetation registry"; }
  std::string operator()(const ModelNotFound& e) const { return "vegetation model not found: " + e.model_id; }
  std::string operator()(const CorruptInstances& e) const { return "corrupt instances payload: " + e.message; }
  std::string operator()(const RegistryVersionMismatch& e) const {
    return "instances registry-version " + e.instances_version + " != decoder " + e.decoder_version +
           " \u2014 refusing to place wrong-sized trees";
  }
  std::string operator()(const MalformedSheet& e) const {
    return "ground-geometry sheet " + ql_base::debug_quote::quoted(e.sheet) + " has a malformed " + e.field + ": " +
           e.detail +
           ". Fix the sheet or omit the field \u2014 a malformed terrain sheet refuses the submission rather than "
           "silently seating every tree box on z = 0";
  }
};

}  // namespace

std::string VegetationError::message() const { return std::visit(Text{}, v_); }

}  // namespace ql_simprep::vegetation
