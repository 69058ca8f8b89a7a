/*
 * Turns a ReanchorError into text: name maps the kind to its variant name, message builds that
 * kind's sentence from the stored longitude, latitude, key and detail, and text joins the two with
 * ": ". Each kind reads only the fields its factory fills.
 */
#include "ql_geo/reanchor_error/reanchor_error.hpp"

#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::reanchor_error {

std::string_view ReanchorError::name() const noexcept {
  switch (kind_) {
    case Kind::InvalidOrigin: return "InvalidOrigin";
    case Kind::PolarOrigin: return "PolarOrigin";
    case Kind::NotADocument: return "NotADocument";
    case Kind::UnknownEntry: return "UnknownEntry";
    case Kind::BadMesh: return "BadMesh";
    case Kind::BadFeature: return "BadFeature";
    case Kind::NotJson: return "NotJson";
    case Kind::NotSerializable: return "NotSerializable";
  }
  // Reached only for a Kind value outside the enumerators, which gets an empty name.
  return "";
}

std::string ReanchorError::message() const {
  using ql_base::numtext::plain_decimal;
  switch (kind_) {
    case Kind::InvalidOrigin:
      return "frame origin must be a finite lon/lat pair with |lat| <= 90, got (" + plain_decimal(lon_) + ", " +
             plain_decimal(lat_) + ")";
    case Kind::PolarOrigin:
      return "frame origin latitude " + plain_decimal(lat_) + " is polar: the east-west scale vanishes there";
    case Kind::NotADocument: return "document must be a JSON object of meshes or of material layers";
    case Kind::UnknownEntry:
      return key_ + ": expected a mesh with a flat `coordinates` array or a FeatureCollection, got " + detail_;
    case Kind::BadMesh:
    // Both kinds share one form, the entry key and then the detail the factory was given; key "a"
    // with detail "bad" reads "a: bad".
    case Kind::BadFeature: return key_ + ": " + detail_;
    case Kind::NotJson: return "document is not valid JSON: " + detail_;
    case Kind::NotSerializable: return "the re-anchored document could not be serialized: " + detail_;
  }
  return {};
}

std::string ReanchorError::text() const {
  std::string out(name());
  out += ": ";
  out += message();
  return out;
}

}  // namespace ql_geo::reanchor_error
