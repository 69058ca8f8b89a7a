/*
 * Checks the binary rejoin of a floor's range chunks against the JSON route and against its own
 * refusals. Each test writes worker results as JSON through the chunk_fixtures helpers and
 * converts them to binary frames held by Frames. It builds a PartsPlan whose parts line up one to
 * one, in order, with those frames, then merges them with merge_binary::merge_floors. The merged
 * frame is decoded back to JSON and compared with range_merge::merge_floor_fast, with literal
 * text, or with an expected error message. OwnedGroup and binary_owned::encode are also tested
 * alone, since the merge writes through them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "chunk_fixtures.hpp"
#include "ql_geo/binary_result/daylight/json_in.hpp"
#include "ql_geo/binary_result/daylight/encode.hpp"
#include "ql_geo/binary_result/daylight/json_out.hpp"
#include "ql_geo/binary_result/daylight/limits.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"
#include "ql_simprep/interior_parts/binary_owned.hpp"
#include "ql_simprep/interior_parts/merge_binary.hpp"
#include "ql_simprep/interior_parts/range_merge.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;
namespace dl = ql_geo::binary_result::daylight;
using chunk_fixtures::Chunk;
using chunk_fixtures::df;
using chunk_fixtures::result;
using chunk_fixtures::sensor;
using ip::binary_owned::OwnedGroup;

// Frames kept alive for the views that refer into them.
struct Frames {
  // Each view points into one of these strings, so a string must stay at its address for as long
  // as its view is used; a deque never moves its elements when more are appended.
  std::deque<std::string> bytes;
  std::deque<dl::view::DaylightView> views;  // references stay valid as frames are added

  // The string is appended before it is decoded, so the view refers to the stored copy and not to
  // a temporary. When conversion or decoding fails, an empty string or a default view is stored
  // and the EXPECT reports it, so the index of each later frame still matches its plan part.
  const dl::view::DaylightView& add(const std::string& json) {
    auto f = dl::json_in::daylight_frame_from_json(json, dl::kDaylightLimits);
    EXPECT_TRUE(f) << (f ? "" : f.error().message()) << "\n" << json;
    bytes.emplace_back(f ? std::string(f->begin(), f->end()) : std::string());
    auto v = dl::view::decode_daylight(bytes.back(), dl::kDaylightLimits);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    views.push_back(v ? std::move(*v) : dl::view::DaylightView{});
    return views.back();
  }
};

// Room meta of three different degrees of completeness: r1 has every term, r2 has only a name, and
// r3 has a window area but no floor area or irc. The merged room entries show the missing ones as
// null.
const std::string kMeta =
    R"({"r1":{"name":"Office","window-area":2.5,"floor-area":10.0,"irc":0.25},"r2":{"name":"Hall"},)"
    R"("r3":{"name":"Store","window-area":1.0}})";

// A sensor of a whole floor.
std::string whole(int i, const std::string& value, const std::string& room = "") {
  // The df member comes before room, in the same order the merged frame writes a final floor's
  // sensors, so text built with it can be compared as a string.
  return R"({"x":)" + std::to_string(i) + R"(.5,"y":2.0,"z":0.8,"df":)" + value + (room.empty() ? "" : R"(,"room":)" + room) + "}";
}

// When rooms are given, the floor also gets the fixed means 1.5 and 1.25, and from_view copies
// them as they stand; for example B's mean_df reads 1.5.
std::string final_floor(const std::string& output, const std::string& rooms = "") {
  std::string s = R"({"output":[)" + output + R"(],"min-legend":0,"max-legend":100)";
  if (!rooms.empty()) s += R"(,"rooms":)" + rooms + R"(,"mean-df":1.5,"mean-df-all":1.25)";
  return s + "}";
}

// A floor part has a floors vector with one empty Value for each floor key. A whole request has no
// floors vector at all, which is how the "whole request part" case is built. A range marks the
// part as one chunk of a range floor; without one, the part is a whole floor.
ip::Part floor_part(std::string key, std::vector<std::string> floors,
                    std::optional<std::pair<std::uint64_t, std::uint64_t>> range = std::nullopt) {
  ip::Part p;
  p.key = std::move(key);
  p.floors = std::vector<ql_base::json::Value>(floors.size());
  p.floor_keys = std::move(floors);
  p.range = range;
  return p;
}

// Every merge refusal is expected to carry the context "merge". A successful merge becomes "ok",
// so a case that should fail but does not shows up as a plain mismatch of strings.
std::string error_of(const std::expected<std::vector<std::uint8_t>, ip::PartsError>& r) {
  if (r) return "ok";
  EXPECT_STREQ(r.error().context, "merge");
  return r.error().message();
}

TEST(OwnedGroups, CopiesFinalGroupsOnly) {
  Frames fr;
  const auto& two = fr.add(result(
      {{"A", final_floor(whole(0, "1.5"))},
       {"B", final_floor(whole(1, "0.5", R"("b2")") + "," + whole(2, "2.25", "null") + "," + whole(3, "3.0", R"("b1")"),
                         R"({"b1":{"name":"One","sensors":1,"mean-df":3.0},"b2":{"name":"Two","sensors":1,"irc":0.5}})")}}));
  // Floor A has no room in any sensor and no rooms object, so no room codes are kept at all.
  auto a = OwnedGroup::from_view(two, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key, "A");
  EXPECT_FALSE(a->sensor_rooms);
  EXPECT_TRUE(a->rooms.empty());
  EXPECT_EQ(a->x, ip::binary_owned::Column{0.5});
  auto b = OwnedGroup::from_view(two, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x, (ip::binary_owned::Column{1.5, 2.5, 3.5}));
  EXPECT_EQ(b->df, (ip::binary_owned::Column{0.5, 2.25, 3.0}));
  // Room codes relative to the group's first room (the frame's rooms 0 and 1 are B's own here,
  // but A has none, so a frame-wide code would be the same: take a group after a roomed one).
  ASSERT_TRUE(b->sensor_rooms);
  // The codes index B's own rooms in the order of its rooms object, where b1 comes first. b2
  // becomes 1, the null room becomes 0xFFFF, and b1 becomes 0.
  EXPECT_EQ(*b->sensor_rooms, (std::vector<std::uint16_t>{1, 0xFFFF, 0}));
  ASSERT_EQ(b->rooms.size(), 2u);
  EXPECT_EQ(b->rooms[0].id, "b1");
  EXPECT_EQ(b->rooms[1].name, "Two");
  // Index 7 holds the 0.5 given as b2's irc, and index 0 is NaN for b2.
  EXPECT_EQ(b->rooms[1].statistics[7], 0.5);
  EXPECT_TRUE(std::isnan(b->rooms[1].statistics[0]));
  EXPECT_EQ(b->mean_df, 1.5);

  const auto& later = fr.add(result(
      {{"A", final_floor(whole(0, "1.5", R"("a1")"), R"({"a1":{"name":"A1","sensors":1}})")},
       {"B", final_floor(whole(1, "0.5", R"("b2")") + "," + whole(2, "2.5", R"("b1")"),
                         R"({"b1":{"name":"One","sensors":1},"b2":{"name":"Two","sensors":1}})")}}));
  // A now has room a1 ahead of B's rooms in this frame, yet b2 is still 1 and b1 is still 0, so
  // the codes count from the group's first room and not from the frame's.
  auto c = OwnedGroup::from_view(later, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->sensor_rooms, (std::vector<std::uint16_t>{1, 0}));
  EXPECT_EQ(c->rooms[0].id, "b1");

  // A chunk is refused with or without room meta, so the refusal comes from the range header and
  // not from the rooms.
  for (const std::string& meta : {std::string(), kMeta}) {
    Chunk ch{0, 1, 1, {df(0, "1.0", meta.empty() ? "" : R"("r1")")}};
    if (!meta.empty()) ch.meta = meta;
    const auto& chunk = fr.add(result({{"F", ch.text()}}));
    auto e = OwnedGroup::from_view(chunk, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "a range chunk cannot be copied as a whole floor");
  }

  const auto& empty = fr.add(result({}));
  // A result with no floors has no group keys, and keys returns none.
  EXPECT_TRUE(ip::merge_binary::keys(empty, empty.group_keys.size()).empty());
  EXPECT_EQ(ip::merge_binary::keys(two, 2), (std::vector<std::string>{"A", "B"}));

  // Two groups of one key: the writer's refusal inside the merge's message.
  std::vector<OwnedGroup> twice{*a, *a};
  // Two copies of A give two groups with the same key, which the writer refuses. The merge wraps
  // that refusal under the prefix "the merged result has no frame: ".
  auto enc = ip::binary_owned::encode(dl::table::DaylightLayout::Floors, two.metadata.legend, {}, twice, {});
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message().rfind("the merged result has no frame: ", 0), 0u) << enc.error().message();
  EXPECT_NE(enc.error().message().find("unique"), std::string::npos) << enc.error().message();
  // A written group reads back as it was.
  std::vector<OwnedGroup> both{*a, *b};
  auto ok = ip::binary_owned::encode(dl::table::DaylightLayout::Floors, two.metadata.legend, {}, both, {});
  ASSERT_TRUE(ok);
  auto back = dl::view::decode_daylight(std::string_view(reinterpret_cast<const char*>(ok->data()), ok->size()),
                                        dl::kDaylightLimits);
  ASSERT_TRUE(back);
  // Encoding the two copied groups and decoding them again must give the same JSON document as the
  // frame they were copied from.
  EXPECT_EQ(dl::json_out::document(*back), dl::json_out::document(two));
}

// A floor F of total sensors cut into chunks, each in its own part, after an optional whole
// floor W in a part of its own; the plan says what the chunks say unless told otherwise.
struct Split {
  // Chunk k is placed in part k, or part k+1 when W comes first. Its range in the plan is copied
  // from its own header, so a test that wants a mismatch must edit one of the two afterwards.
  std::vector<Chunk> chunks;
  std::vector<std::vector<std::string>> warnings;  // per chunk part
  bool whole_first = false;

  ip::PartsPlan plan() const {
    ip::PartsPlan p;
    p.tier = "floors";
    if (whole_first) p.parts.push_back(floor_part("part0", {"W"}));
    for (const Chunk& c : chunks)
      p.parts.push_back(floor_part("part" + std::to_string(p.parts.size()), {"F"}, std::pair{c.start, c.end}));
    return p;
  }
  // Frames are added in the same order as plan() lists its parts, because merge pairs part i with
  // view i.
  void add_to(Frames& fr) const {
    if (whole_first) fr.add(result({{"W", final_floor(whole(9, "4.0"))}}));
    for (std::size_t k = 0; k < chunks.size(); ++k)
      fr.add(result({{"F", chunks[k].text()}}, k < warnings.size() ? warnings[k] : std::vector<std::string>{}));
  }
};

std::expected<std::vector<std::uint8_t>, ip::PartsError> merge(const ip::PartsPlan& plan, const Frames& fr) {
  // The views are copied from the deque into a contiguous vector for merge_floors. The bytes they
  // point into stay in fr, and the legend is taken from the first view.
  const std::vector<dl::view::DaylightView> views(fr.views.begin(), fr.views.end());
  return ip::merge_binary::merge_floors(plan, views, views.front().metadata.legend);
}

// The merged frame written back as the worker's JSON.
std::string json_of(const std::vector<std::uint8_t>& frame) {
  auto v = dl::view::decode_daylight(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()),
                                     dl::kDaylightLimits);
  EXPECT_TRUE(v);
  return v ? dl::json_out::document(*v) : std::string();
}

// The JSON route's rejoin of the same chunks, as a whole result of that one floor.
std::string json_route(const Split& s, const std::vector<std::string>& warnings = {}) {
  std::vector<std::string> texts;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> planned;
  for (const Chunk& c : s.chunks) texts.push_back(c.text()), planned.emplace_back(c.start, c.end);
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // The JSON route gets the chunk texts together with each chunk's planned start and end, in chunk
  // order. W is added in front so that the floor order matches the binary merge.
  auto r = ip::range_merge::merge_floor_fast("F", views, planned);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  std::vector<std::pair<std::string, std::string>> floors;
  if (s.whole_first) floors.emplace_back("W", final_floor(whole(9, "4.0")));
  floors.emplace_back("F", r ? r->text : "");
  return result(floors, warnings);
}

// The merge puts the number of free sensors in front of this text, for example "3 " followed by
// it.
const std::string kFree = "sensor(s) lie in no room of spatialVolumes: their internal reflection uses the floor-wide estimate";

TEST(FloorsFrameMerge, ChunksRejoinAsTheJsonRouteDoes) {
  // Exact f32 factors at four digits; base forms finished with irc = (0.5 * (2 * (sum / 6))) / 0.5.
  Split s;
  s.whole_first = true;
  Chunk a{0, 2, 6, {sensor(0, R"(,"room":"r1","sc":1.5,"df":0.5,"df-raw":0.53)"), sensor(1, R"(,"room":"r3","sc":0.5,"df-base":120.0)")}, kMeta};
  Chunk b{2, 4, 6, {sensor(2, R"(,"room":null,"sc":2.0,"df":2.25)"), sensor(3, R"(,"room":"r1","sc":0.25,"df-base":75.5)")}, kMeta};
  Chunk c{4, 6, 6, {sensor(4, R"(,"room":"r3","sc":1.0,"df":3.0)"), sensor(5, R"(,"room":"r1","sc":0.75,"df":1.0,"df-raw":0.96)")}, kMeta};
  // Every chunk carries the same floor-wide terms. Changing any one of them makes the merge refuse
  // with "chunks disagree", as the "terms" case shows.
  for (Chunk* ch : {&a, &b, &c}) ch->w = "2.0", ch->a = "1.0", ch->rho = "0.5";
  // Only the first chunk has a free sensor, so the rebuilt warning counts 1.
  a.free = 1;
  const std::string mesh = "room 'Hall' (r2) has no closed mesh: its internal reflection uses the floor-wide estimate";
  const std::string window = "room 'Office' (r1) has no window attributed to it: no internal reflection";
  s.chunks = {a, b, c};
  // One list of warnings per chunk part. The window text appears twice and "own" only once.
  s.warnings = {{window, "own"}, {mesh}, {window, "1 " + kFree}};
  const auto plan = s.plan();
  Frames fr;
  s.add_to(fr);
  auto merged = merge(plan, fr);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(json_of(*merged), json_route(s, {"own", "1 " + kFree, window}))
      << "the rebuilt warnings: the window text once after the floor's last part, the hall's dropped (no sensor), "
         "the rebuilt count already listed by the last chunk";
}

// The room statistics can be traced from the four sensors.
TEST(FloorsFrameMerge, RoomsMeansAndWarnings) {
  // r2 gets no sensor: r3's sensors are renumbered to room 1. r1 has two values (even median).
  Split s;
  // r3 gets one value, 1.0. r1 gets 2.0 and 4.0, giving a mean and median of 3.0, a min of 2.0, a
  // max of 4.0, and 100% of its sensors at df 2 or more.
  Chunk a{0, 2, 4, {df(0, "1.0", R"("r3")"), df(1, "2.0", R"("r1")")}, kMeta};
  // Sensor 3 has no room, so it counts only toward mean-df-all, (1 + 2 + 4 + 8) / 4 = 3.75. The
  // roomed mean-df is (1 + 2 + 4) / 3 = 2.333....
  Chunk b{2, 4, 4, {df(2, "4.0", R"("r1")"), df(3, "8.0", "null")}, kMeta};
  // The free count in the warning is 3, the sum of 0 from chunk a and 3 from chunk b.
  b.free = 3;
  s.chunks = {a, b};
  Frames fr;
  s.add_to(fr);
  auto merged = merge(s.plan(), fr);
  ASSERT_TRUE(merged) << merged.error().message();
  const std::string text = json_of(*merged);
  EXPECT_EQ(text,
            R"({"floors":{"F":{"output":[{"x":0.5,"y":2.0,"z":0.8,"df":1.0,"room":"r3"},{"x":1.5,"y":2.0,"z":0.8,"df":2.0,"room":"r1"},)"
            R"({"x":2.5,"y":2.0,"z":0.8,"df":4.0,"room":"r1"},{"x":3.5,"y":2.0,"z":0.8,"df":8.0,"room":null}],)"
            R"("min-legend":0,"max-legend":100,"rooms":{"r1":{"name":"Office","sensors":2,"mean-df":3.0,"median-df":3.0,)"
            R"("min-df":2.0,"max-df":4.0,"area-pct-df-ge-2":100.0,"window-area":2.5,"floor-area":10.0,"irc":0.25},)"
            R"("r3":{"name":"Store","sensors":1,"mean-df":1.0,"median-df":1.0,"min-df":1.0,"max-df":1.0,)"
            R"("area-pct-df-ge-2":0.0,"window-area":1.0,"floor-area":null,"irc":null}},"mean-df":2.3333333333333335,)"
            R"("mean-df-all":3.75}},"warnings":["3 )" + kFree + R"("]})");
  EXPECT_EQ(text, json_route(s, {"3 " + kFree}));

  // Without room meta no free-sensor warning, no rooms and no means.
  Split plain;
  // Chunk 0 reports five free sensors, but since there is no room meta, no warning is written.
  plain.chunks = {Chunk{0, 1, 2, {df(0, "1.0")}}, Chunk{1, 2, 2, {df(1, "2.0")}}};
  plain.chunks[0].free = 5;
  Frames fp;
  plain.add_to(fp);
  auto m2 = merge(plain.plan(), fp);
  ASSERT_TRUE(m2);
  EXPECT_EQ(json_of(*m2), json_route(plain));
  EXPECT_EQ(json_of(*m2).find("warnings"), std::string::npos);

  // A floor of no sensors: irc 0, both means absent.
  Split none;
  // Two empty chunks of a floor whose total is 0, each covering 0..0. Because room meta is given,
  // the group still has rooms, but neither mean can be formed.
  none.chunks = {Chunk{0, 0, 0, {}, kMeta}, Chunk{0, 0, 0, {}, kMeta}};
  Frames fn;
  none.add_to(fn);
  auto m3 = merge(none.plan(), fn);
  ASSERT_TRUE(m3) << m3.error().message();
  auto v = dl::view::decode_daylight(std::string_view(reinterpret_cast<const char*>(m3->data()), m3->size()),
                                     dl::kDaylightLimits);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->group(0).mean_df);
  EXPECT_FALSE(v->group(0).mean_df_all);
  EXPECT_TRUE(v->group(0).has_rooms);
}

TEST(FloorsFrameMerge, EveryRefusalHasItsMessage) {
  // A four-sensor floor in two chunks of two, covering 0..2 and 2..4, with no room meta. Each case
  // edits a fresh copy of it.
  auto two = [] {
    Split s;
    s.chunks = {Chunk{0, 2, 4, {df(0, "1.0"), df(1, "1.0")}}, Chunk{2, 4, 4, {df(2, "1.0"), df(3, "1.0")}}};
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(Split&, ip::PartsPlan&, Frames&)> edit;
    std::string expected;
  };
  using dl::table::DaylightChunk;
  // A mutable reference to the chunk header of view i. Editing it after decoding puts a header
  // into the merge that the JSON could not easily express.
  auto header = [](Frames& fr, std::size_t i) -> DaylightChunk& { return *fr.views[i].metadata.chunk; };
  const std::vector<Case> cases = {
      {"whole request part", [](Split&, ip::PartsPlan& p, Frames&) { p.parts[1].floors.reset(); },
       "part part1 is a whole request, not a floor part"},
      {"not the floors layout", [](Split&, ip::PartsPlan&, Frames& fr) { fr.views[1].layout = dl::table::DaylightLayout::Surfaces; },
       "part part1 is a whole request, not a floor part"},
      {"other floors", [](Split&, ip::PartsPlan& p, Frames&) { p.parts[0].floor_keys = {"G\n", "F"}; },
       R"(part part0: the result answers floors ["F"], the plan expects ["G\n", "F"])"},
      {"unplanned part", [](Split&, ip::PartsPlan& p, Frames&) { p.parts[1].range.reset(); },
       "floor F: part part1 is not a planned range of this floor"},
      {"terms", [&](Split&, ip::PartsPlan&, Frames& fr) { header(fr, 1).rho_avg = 0.25; },
       "floor F: chunks disagree on the floor-wide terms or the rooms"},
      {"late start", [&](Split&, ip::PartsPlan& p, Frames& fr) { header(fr, 1).start = 3, p.parts[1].range = std::pair{3ull, 4ull}; },
       "floor F: chunk range 3..4 does not continue from 2"},
      {"totals", [&](Split&, ip::PartsPlan&, Frames& fr) { header(fr, 1).total = 5; },
       "floor F: chunks disagree on the floor total: 4 vs 5"},
      {"not planned", [](Split&, ip::PartsPlan& p, Frames&) { p.parts[0].range = std::pair{0ull, 1ull}; },
       "floor F: chunk range 0..2 is not the planned one"},
      {"short frames", [&](Split&, ip::PartsPlan& p, Frames& fr) {
         // Both totals and the second chunk's end become 5, and the plan agrees. The second chunk
         // still holds only two sensors, so the chunks reach 0..5 with 4 sensors.
         header(fr, 0).total = header(fr, 1).total = header(fr, 1).end = 5;
         p.parts[1].range = std::pair{2ull, 5ull};
       }, "floor F: chunks cover 0..5 with 4 sensors, the floor has 5"},
      {"short of the total", [&](Split&, ip::PartsPlan&, Frames& fr) { header(fr, 0).total = header(fr, 1).total = 6; },
       "floor F: chunks cover 0..4 with 4 sensors, the floor has 6"},
      {"2 + 3 sensors", [&](Split&, ip::PartsPlan& p, Frames& fr) {
         // The first chunk now claims 0..1 but still holds two sensors, which is reported before
         // any later range is checked.
         header(fr, 0).end = 1, header(fr, 1).start = 1;
         p.parts[0].range = std::pair{0ull, 1ull}, p.parts[1].range = std::pair{1ull, 4ull};
       }, "floor F: chunk range 0..1 holds 2 sensors"},
  };
  // Each case starts from a fresh Split, plan and frames, so an edit made by one case never
  // reaches the next.
  for (const Case& c : cases) {
    Split s = two();
    auto plan = s.plan();
    Frames fr;
    s.add_to(fr);
    c.edit(s, plan, fr);
    EXPECT_EQ(error_of(merge(plan, fr)), c.expected) << c.name;
  }
}

TEST(FloorsFrameMerge, RunsDecideWholeAndRangeFloors) {
  Frames fr;
  // A three-chunk floor whose second chunk starts one sensor late.
  Split late;
  // The second chunk starts at 2 after the first ends at 1. The plan is moved to agree with it, so
  // that only the break in continuity remains to be reported.
  late.chunks = {Chunk{0, 1, 3, {df(0, "1.0")}}, Chunk{2, 3, 3, {df(1, "1.0")}}, Chunk{3, 3, 3, {}}};
  late.add_to(fr);
  auto plan = late.plan();
  plan.parts[1].range = std::pair{2ull, 3ull};
  EXPECT_EQ(error_of(merge(plan, fr)), "floor F: chunk range 2..3 does not continue from 1");

  // A chunk alone in its run is taken for a whole floor.
  Split one;
  one.chunks = {Chunk{0, 1, 1, {df(0, "1.0")}}};
  Frames f1;
  one.add_to(f1);
  // The chunk is followed by a different key, G, so its run has only one part and is read as a
  // whole floor, which a chunk cannot be.
  f1.add(result({{"G", final_floor(whole(1, "2.0"))}}));
  auto p1 = one.plan();
  p1.parts.push_back(floor_part("part1", {"G"}));
  EXPECT_EQ(error_of(merge(p1, f1)), "a range chunk cannot be copied as a whole floor");

  // A final floor among the chunks of a run.
  Frames f2;
  f2.add(result({{"F", final_floor(whole(0, "2.0"))}}));
  // Both parts have key F and planned ranges, but the first frame holds a final floor instead of a
  // chunk.
  f2.add(result({{"F", Chunk{1, 2, 2, {df(1, "1.0")}}.text()}}));
  ip::PartsPlan p2;
  p2.parts = {floor_part("part0", {"F"}, std::pair{0ull, 1ull}), floor_part("part1", {"F"}, std::pair{1ull, 2ull})};
  EXPECT_EQ(error_of(merge(p2, f2)), "floor F: a part of a range floor is not a chunk");

  // One key in two runs that are not adjacent: two groups of one key, refused by the writer.
  Frames f3;
  f3.add(result({{"A", final_floor(whole(0, "2.0"))}}));
  // A appears in part 0 and again after B in part 1. The two runs of A are not adjacent, so two
  // groups of A reach the writer.
  f3.add(result({{"B", final_floor(whole(1, "2.0"))}, {"A", final_floor(whole(2, "2.0"))}}));
  ip::PartsPlan p3;
  p3.parts = {floor_part("part0", {"A"}), floor_part("part1", {"B", "A"})};
  const std::string e3 = error_of(merge(p3, f3));
  EXPECT_EQ(e3.rfind("the merged result has no frame: ", 0), 0u) << e3;
  EXPECT_NE(e3.find("unique"), std::string::npos) << e3;

  // Whole floors only: copied in plan order, warnings deduplicated.
  Frames f4;
  // The warnings x, y and then y, z merge to x, y, z: each text once, in the order it is first
  // seen.
  f4.add(result({{"A", final_floor(whole(0, "2.0"))}}, {"x", "y"}));
  f4.add(result({{"B", final_floor(whole(1, "2.0"))}}, {"y", "z"}));
  ip::PartsPlan p4;
  p4.parts = {floor_part("part0", {"A"}), floor_part("part1", {"B"})};
  auto m4 = merge(p4, f4);
  ASSERT_TRUE(m4);
  EXPECT_EQ(json_of(*m4), result({{"A", final_floor(R"({"x":0.5,"y":2.0,"z":0.8,"df":2.0})")},
                                  {"B", final_floor(R"({"x":1.5,"y":2.0,"z":0.8,"df":2.0})")}},
                                 {"x", "y", "z"}));
}

TEST(FloorsFrameMerge, LongChunksFromAnyPlaceInMemory) {
  // Chunks longer than the writer's runs of sensors, their ends inside those runs, merged once
  // from frames at their allocation and once from frames one to three bytes further on (columns
  // no longer aligned for doubles): the same frame, with the coordinates of the chunks in order.
  namespace tb = dl::table;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The middle chunk holds only three sensors, 70001..70004, and the two long chunks end and start
  // inside it. The total is 140007.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{0, 70001}, {70001, 70004}, {70004, 140007}};
  const std::uint64_t total = ranges.back().second;
  std::vector<std::string> frames;
  ip::PartsPlan plan;
  plan.tier = "floors";
  for (const auto& [start, end] : ranges) {
    std::vector<double> x, y, z, df, sc, base, raw;
    std::vector<std::uint16_t> codes;
    for (std::uint64_t s = start; s < end; ++s) {
      x.push_back(0.5 * static_cast<double>(s)), y.push_back(-0.25 * static_cast<double>(s % 977)), z.push_back(0.75);
      sc.push_back(0.5 + static_cast<double>(s % 7) * 0.125);
      // Every third sensor is left unfinished, with df NaN and a df-base value. Only finished
      // sensors with an odd index get a df-raw. Every fifth sensor, where s % 5 is 4, has no room.
      const bool finished = s % 3 != 0;
      df.push_back(finished ? 0.25 * static_cast<double>(s % 29) : nan);
      base.push_back(finished ? nan : 100.0 + static_cast<double>(s % 331) * 0.5);
      raw.push_back(finished && s % 2 ? 0.25 * static_cast<double>(s % 29) + 0.001 : nan);
      codes.push_back(s % 5 == 4 ? tb::kNoRoomCode : static_cast<std::uint16_t>((s / 1000) % 3));
    }
    tb::DaylightTable t;
    // Each chunk gets the same floor-wide terms and the same three rooms, so the merge does not
    // refuse them as disagreeing; the fourth field is the chunk's sensor count.
    t.chunk = tb::DaylightChunk{start, end, total, end - start, 0, 4.0, 50.0, 0.4, 0.0};
    t.legend = {tb::LegendNumber{ql_base::json::NumberKind::U64, 0}, tb::LegendNumber{ql_base::json::NumberKind::U64, 100}};
    tb::DaylightGroup g;
    g.key = "F";
    g.x = x, g.y = y, g.z = z, g.df = df;
    g.room_codes = std::span<const std::uint16_t>(codes);
    g.chunk_columns = tb::ChunkColumns{sc, base, raw};
    for (const char* id : {"r0", "r1", "r2"}) g.rooms.push_back({id, "Room", {nan, nan, nan, nan, nan, 2.0, 20.0, 0.3}, 0});
    t.groups.push_back(std::move(g));
    auto f = tb::DaylightTable::encode(t, dl::kDaylightLimits);
    ASSERT_TRUE(f) << f.error().message();
    frames.emplace_back(f->begin(), f->end());
    plan.parts.push_back(floor_part("part" + std::to_string(plan.parts.size()), {"F"}, std::pair{start, end}));
  }
  auto merged_at = [&](std::size_t shift) {
    std::deque<std::string> held;
    std::vector<dl::view::DaylightView> views;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      // With a shift, frame k starts shift + k bytes into its string, so a shift of 1 gives
      // offsets 1, 2 and 3. No two frames then share an alignment, and none is aligned for
      // doubles.
      const std::size_t at = shift ? shift + k : 0;
      held.push_back(std::string(at, '\0') + frames[k]);
      auto v = dl::view::decode_daylight(std::string_view(held.back()).substr(at), dl::kDaylightLimits);
      EXPECT_TRUE(v) << (v ? "" : v.error().message());
      views.push_back(v ? std::move(*v) : dl::view::DaylightView{});
    }
    auto m = ip::merge_binary::merge_floors(plan, views, views.front().metadata.legend);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : std::vector<std::uint8_t>{};
  };
  const std::vector<std::uint8_t> aligned = merged_at(0);
  // The merged bytes must be identical whatever the offsets of the input frames.
  EXPECT_EQ(merged_at(1), aligned);
  auto v = dl::view::decode_daylight(std::string_view(reinterpret_cast<const char*>(aligned.data()), aligned.size()),
                                     dl::kDaylightLimits);
  ASSERT_TRUE(v);
  // The last chunk ends at the total, so the group's sensors end at 140007 as well.
  ASSERT_EQ(v->group(0).sensors.end, total);
  for (std::uint64_t s = 0; s < total; ++s) {
    ASSERT_EQ(dl::view::element<double>(v->section(dl::view::role::x), s), 0.5 * static_cast<double>(s)) << s;
    ASSERT_EQ(dl::view::element<double>(v->section(dl::view::role::y), s), -0.25 * static_cast<double>(s % 977)) << s;
    ASSERT_EQ(dl::view::element<double>(v->section(dl::view::role::z), s), 0.75) << s;
  }
}

}  // namespace
