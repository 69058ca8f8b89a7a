/*
 * Tests the JSON records rebuilt from a decoded surface job, the message texts of the archive and
 * binary-result errors, and the classing of surface-entry keys. A decoded job keeps its surfaces
 * as parallel columns. fields_json() turns those columns back into a list of [id, entry] pairs, or
 * returns stored_fields_json unchanged when that text is set. The error tests show how each
 * wrapper adds its prefix to the inner message. The last test checks that field_key matches names
 * exactly and that retired names map to bit numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "ql_geo/binary_result/error.hpp"
#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_archive_entry/surface_archive_entry.hpp"

namespace {

using namespace ql_geo::surface_archive;
using ql_geo::binary_result::BinaryResultError;

// Builds a decode of one 2×3 surface. value_offsets {0,6} bound its six values, and each per-cell
// column has six entries. The origin and axes hold -0.0, 1e16, 1.5e-7 and 0.00001 so the number
// formatting is exercised, and area_state decides whether the entry gets a cell-area key.
SurfaceJobDecode one_surface(std::string id, std::uint8_t area_state) {
  SurfaceJobDecode d;
  d.root_json = "{}";
  d.ids = {std::move(id)};
  d.value_offsets = {0, 6};
  d.values = ql_geo::surface_values::ValueColumn::f64(std::vector<double>(6, 1.0));
  d.cell_area.assign(6, 0.0f);
  d.cell_area_state = {area_state};
  d.cell_tris_state = {0};
  d.origins = {{0.0, 2.0, 1e16}};
  SurfaceGrid g;
  g.u_axis = {1.0, 0.0, 0.0};
  g.v_axis = {0.0, -0.0, 1.5e-7};
  g.grid_size = 0.5;
  g.area = 12.0;
  g.mean = 0.00001;
  g.peak = -3.25;
  g.nu = 2;
  g.nv = 3;
  d.grids = {g};
  d.extra = {0};
  return d;
}

// An empty decode gives "[]". With kStateArray the entry ends with "cell-area":0 after nu and nv;
// with kStateAbsent the key is left out, so the entry ends at nv.
TEST(SurfaceJobRecords, FieldsJsonRebuiltFromColumns) {
  EXPECT_EQ(SurfaceJobDecode{}.fields_json(), "[]");
  EXPECT_EQ(one_surface("s", kStateArray).fields_json(),
            "[[\"s\",{\"origin\":[0.0,2.0,1e+16],\"u-axis\":[1.0,0.0,0.0],\"v-axis\":[0.0,-0.0,1.5e-7],"
            "\"grid-size\":0.5,\"area\":12.0,\"mean\":0.00001,\"peak\":-3.25,\"nu\":2,\"nv\":3,\"cell-area\":0}]]");
  auto absent = one_surface("s", kStateAbsent).fields_json();
  EXPECT_EQ(absent.find("cell-area"), std::string::npos);
  EXPECT_TRUE(absent.ends_with("\"nu\":2,\"nv\":3}]]"));
}

TEST(SurfaceJobRecords, FieldsJsonEscapesIdsAsJson) {
  auto d = one_surface("a\"b\\c\x01\x7F\xC3\xA9\n", kStateAbsent);
  auto text = d.fields_json();
  EXPECT_TRUE(text.starts_with("[[\"a\\\"b\\\\c\\u0001\x7F\xC3\xA9\\n\",{")) << text;
}

// A non-empty stored text is returned as is, and the columns are ignored even though they describe
// a different entry.
TEST(SurfaceJobRecords, FieldsJsonStoredTextWins) {
  auto d = one_surface("s", kStateArray);
  d.stored_fields_json = "[[\"s\",{\"x\":true}]]";
  EXPECT_EQ(d.fields_json(), "[[\"s\",{\"x\":true}]]");
}

// Binary errors get the "binary surface result is invalid: " prefix in front of the inner message.
// Archive errors come through without a prefix, and invalid() returns its text unchanged.
TEST(SurfaceJobRecords, ErrorTexts) {
  using ql_geo::binary_frame::FrameError;
  using ql_geo::result_archive::ResultArchiveError;
  EXPECT_EQ(SurfaceArchiveError::binary(BinaryResultError::bound_exceeded()).message(),
            "binary surface result is invalid: result shape or length exceeds its bound");
  EXPECT_EQ(SurfaceArchiveError::binary(BinaryResultError::metadata("surface table: surface ids must not be empty"))
                .message(),
            "binary surface result is invalid: result metadata is invalid: surface table: surface ids must not be "
            "empty");
  EXPECT_EQ(SurfaceArchiveError::binary(BinaryResultError::frame(FrameError::version(2))).message(),
            "binary surface result is invalid: " + FrameError::version(2).message());
  EXPECT_EQ(SurfaceArchiveError::archive(ResultArchiveError::not_archive()).message(),
            "result content is not a ZIP or GZIP archive");
  EXPECT_EQ(SurfaceArchiveError::not_utf8().message(), "result archive is not valid UTF-8 JSON");
  EXPECT_EQ(SurfaceArchiveError::json("expected value at line 1 column 1").message(),
            "invalid JSON surface result: expected value at line 1 column 1");
  EXPECT_EQ(SurfaceArchiveError::retired_field("output_bin").message(),
            "malformed JSON result document: retired mixed-result field `output_bin` is not accepted");
  EXPECT_EQ(SurfaceArchiveError::invalid("the archive holds no surface result").message(),
            "the archive holds no surface result");
}

// These are the bare BinaryResultError messages that the wrapped texts above build on.
TEST(SurfaceJobRecords, BinaryResultErrorTexts) {
  const std::pair<BinaryResultError, std::string> cases[] = {
      {BinaryResultError::metadata("x"), "result metadata is invalid: x"},
      {BinaryResultError::family_mismatch(), "result family does not match the requested decoder"},
      {BinaryResultError::contract_mismatch(), "result roles or dtypes do not match the family contract"},
      {BinaryResultError::bound_exceeded(), "result shape or length exceeds its bound"},
      {BinaryResultError::invalid_validity(), "validity bitmap length or trailing bits are invalid"},
      {BinaryResultError::non_canonical_missing(), "missing result values must use canonical zero data"},
      {BinaryResultError::non_finite(), "a valid numeric result value is not finite"},
      {BinaryResultError::invalid_dictionary(), "categorical dictionary or code is invalid"},
      {BinaryResultError::reserved_attribute(), "an attribute shadows a reserved result field"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

// Key matching is case-sensitive, so "Nu" falls to Other, and Other keeps the key text.
// retired_entry_bit gives a bit number for a retired name and -1 for "values_bin_shape".
TEST(SurfaceJobRecords, FieldKeyClasses) {
  using namespace ql_geo::surface_archive_entry;
  EXPECT_EQ(field_key("nu").scalar, Scalar::Nu);
  EXPECT_EQ(field_key("grid-size").scalar, Scalar::GridSize);
  EXPECT_EQ(field_key("u-axis").cls, KeyClass::Scalar);
  EXPECT_EQ(field_key("values").cls, KeyClass::Values);
  EXPECT_EQ(field_key("cell-area").cls, KeyClass::CellArea);
  EXPECT_EQ(field_key("cell-tris").cls, KeyClass::CellTris);
  auto other = field_key("cell-tri");
  EXPECT_EQ(other.cls, KeyClass::Other);
  EXPECT_EQ(other.text, "cell-tri");
  EXPECT_EQ(field_key("Nu").cls, KeyClass::Other);
  EXPECT_EQ(retired_entry_bit("values_bin"), 0);
  EXPECT_EQ(retired_entry_bit("cell-tris_offsets_bin_encoding"), 7);
  EXPECT_EQ(retired_entry_bit("values_bin_shape"), -1);
}

}  // namespace
