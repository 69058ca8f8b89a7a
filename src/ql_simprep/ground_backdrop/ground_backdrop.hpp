// The default-material backdrop of the ground clean and the areas that decide whether a
// default-layer feature covers the whole crop square. Areas are in square degrees, like the
// square they are compared with.
#pragma once

#include "ql_base/json/value.hpp"
#include "ql_simprep/ground_clip/ground_clip.hpp"

namespace ql_simprep::ground_backdrop {

// The shoelace area of a JSON ring, |Σ (x_k·y_k+1 − x_k+1·y_k)| / 2 over consecutive positions,
// first to last (an open ring is measured without its closing edge). 0 when the ring is not an
// array, has fewer than two positions, or a position lacks two leading numbers.
double ring_area(const ql_base::json::Value& ring);

// The area of a feature's geometry for the full-cover rule: a Polygon's exterior less its holes
// (never below 0); a MultiPolygon's members joined by polygon union. 0 for anything else.
double feature_area(const ql_base::json::Value& geometry);

// The backdrop feature over the whole square:
// {"type":"Feature","id":"default_bbox","properties":{},"geometry":{"type":"Polygon",
//  "coordinates":[[[w,s],[e,s],[e,n],[w,n],[w,s]]]}}, a corner that is not finite as null.
ql_base::json::Value backdrop_feature(const ground_clip::Square& square);

}  // namespace ql_simprep::ground_backdrop
