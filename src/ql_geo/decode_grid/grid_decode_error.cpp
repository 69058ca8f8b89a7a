/*
 * Turns each GridDecodeError kind into the message text every host sees, filling in the arm name,
 * reason, given text or the two kinds stored by the error's factory functions.
 */
#include "ql_geo/decode_grid/grid_decode_error.hpp"

#include "ql_base/debug_quote/quote.hpp"

namespace ql_geo::decode_grid {

// Any value other than Numeric is named "categorical".
const char* kind_name(ValueKind kind) noexcept { return kind == ValueKind::Numeric ? "numeric" : "categorical"; }

std::string GridDecodeError::message() const {
  std::string out;
  switch (kind_) {
    // The wrapped GeoError supplies its own message unchanged.
    case Kind::Geo: return geo_->message();
    case Kind::NoArm: return "the response carries no value arm at all: neither `output` nor `values`";
    case Kind::BothArms:
      return "the response carries BOTH the `output` arm and the root-wrap `values` arm. They are two different "
             "fields and there is no defined precedence \xE2\x80\x94 refusing to pick";
    case Kind::BadExpectedKind:
      out = "expected_kind ";
      // a_ holds the caller's text as given; it is quoted rather than inserted raw.
      out += ql_base::debug_quote::quoted(a_);
      out += " is not a value domain: the domains are \"numeric\" and \"categorical\"";
      return out;
    case Kind::KindMismatch:
      out = "the caller declared a ";
      out += kind_name(declared_);
      out += " grid but the response carries a ";
      out += kind_name(actual_);
      out += " one. A hint is not an override: one of the two is wrong about this response, and picking either "
             "would be inventing data";
      return out;
    case Kind::NotAGrid:
      out = "`";
      // a_ is the arm name and b_ the reason from not_a_grid.
      out += a_;
      out += "` is not a decodable grid: ";
      out += b_;
      out += ". Structurally ineligible outputs are legal, but they are not grids; read the field directly instead "
             "of through this decoder";
      return out;
    case Kind::RetiredField:
      out = "retired mixed-result field `";
      out += a_;
      out += "` is not accepted";
      return out;
  }
  // Reached only for a kind outside the enumerators, where out is still empty.
  return out;
}

}  // namespace ql_geo::decode_grid
