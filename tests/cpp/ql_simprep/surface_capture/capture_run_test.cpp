/*
 * Runs run_range over captures of one box building and checks which documents are read, in what
 * order, and how often ground meshes are prepared. CountingDocuments logs every read, and
 * ground_preparations is a running counter compared before and after each run. Consecutive
 * documents with byte-identical ground text and compatible alignment share one preparation.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/surface_capture/capture_synthesis.hpp"
#include "ql_simprep/surface_capture_run/surface_capture_run.hpp"
#include "ql_simprep/surface_capture_terrain/ground.hpp"

namespace {

namespace run = ql_simprep::surface_capture_run;
namespace sc = ql_simprep::surface_capture;
using ql_simprep::surface_capture_terrain::ground_preparations;

// Documents that record every read.
class CountingDocuments final : public sc::CaptureDocuments {
 public:
  explicit CountingDocuments(std::vector<std::string> docs) : docs_(std::move(docs)) {}
  std::size_t count() const override { return docs_.size(); }
  // Logs the index before returning, so even a read that throws for a bad index is recorded; reads
  // is mutable because document is const.
  std::string_view document(std::size_t index) const override {
    reads.push_back(index);
    return docs_.at(index);
  }
  mutable std::vector<std::size_t> reads;

 private:
  std::vector<std::string> docs_;
};

// A 10 x 8 x 12 box with 8 vertices and 12 triangles.
const std::string kBox =
    R"({"coordinates":[0,0,0,10,0,0,10,8,0,0,8,0,0,0,12,10,0,12,10,8,12,0,8,12],)"
    R"("indices":[0,2,1,0,3,2,4,5,6,4,6,7,0,1,5,0,5,4,1,2,6,1,6,5,2,3,7,2,7,6,3,0,4,3,4,7]})";
// A flat square at height 0 that reaches past the box on every side; the spaced copy differs by
// one byte, so it has the same geometry but different text.
const std::string kFlat = R"({"g":{"coordinates":[-20,-20,0,30,-20,0,30,28,0,-20,28,0],"indices":[0,1,2,0,2,3]}})";
const std::string kFlatSpaced = R"({ "g":{"coordinates":[-20,-20,0,30,-20,0,30,28,0,-20,28,0],"indices":[0,1,2,0,2,3]}})";

std::string capture(const std::string& ground, const std::string& alignment = "") {
  std::string doc = R"({"v":1,"geometries":{"b":)" + kBox + R"(},"ground-geometry":)" + ground;
  if (!alignment.empty()) doc += R"(,"terrain-alignment":")" + alignment + "\"";
  return doc + "}";
}

run::CaptureSynthParams params() {
  run::CaptureSynthParams p;
  p.mode = "facades";
  p.mesh_cleaning = "auto";
  p.grid_size = 1.0;
  p.offset = 0.1;
  p.max_sensors = 100000;
  return p;
}

struct Seen {
  std::vector<std::size_t> indices;
  std::vector<std::string> hashes;  // layout hash or the error text
};

// The callback records each index and the layout hash or the error text, and returns true to stop
// once stop_at has been delivered; the default never stops.
Seen run_all(const CountingDocuments& docs, std::size_t start, std::size_t end, std::size_t stop_at = SIZE_MAX) {
  Seen seen;
  const auto p = params();
  run::run_range(docs, start, end, p, false, [&](std::size_t i, run::Result r) {
    seen.indices.push_back(i);
    auto b = sc::buffers_result(std::move(r));
    seen.hashes.push_back(b ? b->sensor_layout_hash : b.error());
    return i == stop_at;
  });
  return seen;
}

// Equal or reversed bounds deliver nothing and read nothing.
TEST(CaptureRun, EmptyRangeReadsNothing) {
  CountingDocuments docs({capture("null"), capture("null")});
  EXPECT_TRUE(run_all(docs, 1, 1).indices.empty());
  EXPECT_TRUE(run_all(docs, 2, 1).indices.empty());
  EXPECT_TRUE(docs.reads.empty());
}

// Stopping at 1 delivers 0 and 1 and reads no further document, even when the next one would share
// the same ground.
TEST(CaptureRun, StopNeverReadsTheNextDocument) {
  // Inside a terrain group and outside one.
  for (const std::string& ground : {std::string("null"), kFlat}) {
    CountingDocuments docs({capture(ground), capture(ground), capture(ground), capture(ground)});
    auto seen = run_all(docs, 0, 4, 1);
    EXPECT_EQ(seen.indices, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(docs.reads, (std::vector<std::size_t>{0, 1}));
  }
}

// A failed document is delivered as its error text and the next one still runs; a success carries
// a 64-character layout hash.
TEST(CaptureRun, FailuresAreResultsAndTheRunGoesOn) {
  CountingDocuments docs({"[]", capture("null"), capture(R"({"g":{"coordinates":[0]}})")});
  auto seen = run_all(docs, 0, 3);
  EXPECT_EQ(seen.indices, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(seen.hashes[0], "facade capture must be a JSON object");
  EXPECT_EQ(seen.hashes[1].size(), 64u);
  EXPECT_EQ(seen.hashes[2], "ground geometry \"g\": coordinates length not a multiple of 3");
}

// Three identical ground texts are prepared once; a spacing change breaks the run so all three are
// prepared, yet the hashes match because the geometry is the same.
TEST(CaptureRun, ByteIdenticalTerrainIsPreparedOnce) {
  CountingDocuments same({capture(kFlat), capture(kFlat), capture(kFlat)});
  auto before = ground_preparations();
  auto a = run_all(same, 0, 3);
  EXPECT_EQ(ground_preparations() - before, 1u);
  EXPECT_EQ(same.reads, (std::vector<std::size_t>{0, 1, 2}));

  CountingDocuments spaced({capture(kFlat), capture(kFlatSpaced), capture(kFlat)});
  before = ground_preparations();
  auto b = run_all(spaced, 0, 3);
  EXPECT_EQ(ground_preparations() - before, 3u);
  EXPECT_EQ(a.hashes, b.hashes);
  EXPECT_EQ(spaced.reads, (std::vector<std::size_t>{0, 1, 2}));
}

// Auto-align after as-is needs a second preparation, while as-is after auto-align reuses the
// first; either way each alignment yields the same hash.
TEST(CaptureRun, SeatingAfterAnUnseatedGroupStartsANewGroup) {
  CountingDocuments forward({capture(kFlat, "as-is"), capture(kFlat, "auto-align")});
  auto before = ground_preparations();
  auto f = run_all(forward, 0, 2);
  EXPECT_EQ(ground_preparations() - before, 2u);

  CountingDocuments reverse({capture(kFlat, "auto-align"), capture(kFlat, "as-is")});
  before = ground_preparations();
  auto r = run_all(reverse, 0, 2);
  EXPECT_EQ(ground_preparations() - before, 1u);
  EXPECT_EQ(f.hashes[0], r.hashes[1]);
  EXPECT_EQ(f.hashes[1], r.hashes[0]);
}

TEST(CaptureRun, TerrainTextThatIsNotAnObjectReadsTheDocumentAgain) {
  // 1e999 is out of range for the reader: the document's own error, from a second read.
  CountingDocuments docs({capture(R"({"g":{"coordinates":[1e999]}})")});
  auto seen = run_all(docs, 0, 1);
  EXPECT_EQ(docs.reads, (std::vector<std::size_t>{0, 0}));
  ASSERT_EQ(seen.hashes.size(), 1u);
  EXPECT_NE(seen.hashes[0].size(), 64u);
}

// Output index 1 holds the legacy variant, and buffers_result throws std::logic_error on it.
TEST(CaptureRun, LegacyOutputOfABuffersRunIsAFault) {
  run::Result legacy = run::Output(std::in_place_index<1>, run::Legacy{});
  EXPECT_THROW(sc::buffers_result(std::move(legacy)), std::logic_error);
}

}  // namespace
