/*
 * Tests the daylight result encoder by building tables with daylight_tables, encoding them under
 * fixed limits, decoding the frame with view::decode_daylight and checking the view, raw section
 * bytes, the metadata text, the JSON document from json_out and the summary text. Refusals are
 * compared as whole message strings, so any change to a check's wording or to the order checks run
 * in fails here. Writing into caller memory through a FrameMemory is compared byte for byte with
 * the encoder's own buffer over several tables, the empty one included.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "daylight_tables.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_result/daylight/encode.hpp"
#include "ql_geo/binary_result/daylight/json_out.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"

namespace {

using namespace daylight_tables;
namespace view = ql_geo::binary_result::daylight::view;
namespace json_out = ql_geo::binary_result::daylight::json_out;
using ql_geo::binary_frame::FrameLimits;

// Generous limits shared by every test; the 26 equals the number of sections each daylight frame
// carries (roles 1 to 26 in EmptyFloorsFrame), and RefusalsInPhaseOrder lowers max_sections to 25
// to get a section-count refusal.
const FrameLimits kLimits{std::uint64_t{1} << 32, std::uint64_t{1} << 31, 1u << 24, 26, 8};

// Reduces an encode to "ok" or the error's message text, so refusal cases can be listed as plain
// strings.
std::string encode_result(const Table& t, const FrameLimits& limits = kLimits) {
  auto frame = tb::DaylightTable::encode(t.view(), limits);
  return frame ? std::string("ok") : frame.error().message();
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Decoded {
  std::string frame;
  view::DaylightView view;
};

// Encodes, then decodes the frame text; a failure on either side is reported but the test goes on
// with an empty frame or a default view, so later checks fail visibly instead of crashing.
Decoded round_trip(const Table& t) {
  auto frame = tb::DaylightTable::encode(t.view(), kLimits);
  EXPECT_TRUE(frame) << frame.error().message();
  Decoded d{frame ? as_text(*frame) : std::string(), {}};
  auto v = view::decode_daylight(d.frame, kLimits);
  EXPECT_TRUE(v) << v.error().message();
  if (v) d.view = std::move(*v);
  return d;
}

// Six sensors are L1's four plus L2's two; group 0 covers sensors 0 to 4 and L2 has neither rooms
// nor a mean.
TEST(DaylightEncode, FloorsRoundTrip) {
  const Table t = floors();
  const Decoded d = round_trip(t);
  const auto& v = d.view;
  EXPECT_EQ(v.metadata.sensor_count, 6u);
  EXPECT_EQ(v.metadata.room_count, 2u);
  EXPECT_EQ(v.group_keys, (std::vector<std::string_view>{"L1", "L2"}));
  const auto g0 = v.group(0);
  EXPECT_TRUE(g0.has_rooms);
  EXPECT_EQ(g0.sensors, (view::Range{0, 4}));
  EXPECT_EQ(g0.mean_df, 1.5);
  const auto g1 = v.group(1);
  EXPECT_FALSE(g1.has_rooms);
  EXPECT_FALSE(g1.mean_df);
  // The df was stored as f32, yet 0.1235 comes back as the exact double (see
  // DaylightRound.StoredF32ComesBackExact).
  EXPECT_EQ(v.df(0), 0.1235);
  EXPECT_EQ(v.df(5), 12.0);
  EXPECT_EQ(v.room(1).name, "Kitchen");
  EXPECT_TRUE(std::isnan(v.room(1).statistics[1]));
  // Sensor 2 belongs to Kitchen (room 1); sensor 3 was added without a code and carries the
  // no-room code 0xFFFF.
  EXPECT_EQ(view::element<std::uint16_t>(v.section(view::role::room_code), 2), 1);
  EXPECT_EQ(view::element<std::uint16_t>(v.section(view::role::room_code), 3), 0xFFFF);
  // NaN written canonically whatever NaN the table held.
  std::uint64_t stat_bits;
  // Eight statistics per room, so element 9 is Kitchen's statistic 1, the median set to NaN in
  // floors().
  std::memcpy(&stat_bits, v.section(view::role::room_stats).payload.data() + 9 * 8, 8);
  EXPECT_EQ(stat_bits, 0x7FF8000000000000ULL);
  // Element 2 of the group means is the first mean of L2, which has none and is written as NaN.
  std::memcpy(&stat_bits, v.section(view::role::group_means).payload.data() + 2 * 8, 8);
  EXPECT_EQ(stat_bits, 0x7FF8000000000000ULL);
  EXPECT_EQ(std::string(v.metadata.layout), "floors");
  const std::string md = R"({"schemaVersion":1,"layout":"floors","sensorCount":6,"groupCount":2,"roomCount":2,"buildingCount":0,)"
            R"("warningCount":0,"legend":[0,100]})";
  // The metadata JSON sits after the 32-byte header and 26 section entries of 32 bytes (offset
  // 864) and ends with a NUL.
  EXPECT_EQ(d.frame.substr(32 + 32 * 26, md.size() + 1), md + '\0');
}

TEST(DaylightEncode, EveryLayoutAndChunkRoundTrip) {
  Table buildings;
  buildings.layout = tb::DaylightLayout::Buildings;
  buildings.buildings = {"A", "B", "C"};
  buildings.add("L1").sensor(1.0).building = 0;
  // Both groups use key "L1", accepted because they sit under different buildings.
  buildings.add("L1").sensor(2.0).building = 2;  // the same key under another building
  buildings.warnings = {"w1"};
  auto b = round_trip(buildings);
  EXPECT_EQ(b.view.group(1).building, 2u);
  EXPECT_EQ(b.view.building_ids.size(), 3u);

  Table surfaces;
  surfaces.layout = tb::DaylightLayout::Surfaces;
  surfaces.add("wall/0").sensor(0.5);
  EXPECT_EQ(round_trip(surfaces).view.layout, tb::DaylightLayout::Surfaces);

  Table single;
  single.layout = tb::DaylightLayout::Single;
  single.add("").sensor(0.25).sensor(-0.0);
  single.warnings = {"a", "b"};
  auto s = round_trip(single);
  // The decoded df for -0.0 keeps its sign bit.
  EXPECT_TRUE(std::signbit(*s.view.df(1)));
  EXPECT_EQ(s.view.warnings.size(), 2u);

  auto c = round_trip(chunk());
  ASSERT_TRUE(c.view.metadata.chunk);
  EXPECT_EQ(c.view.metadata.chunk->total, 20u);
  EXPECT_EQ(c.view.df(0), 0.5);
  // Sensor 1 of the chunk has no df; its value lives in the df-base section instead, checked on
  // the next line.
  EXPECT_FALSE(c.view.df(1));
  EXPECT_EQ(view::element<double>(c.view.section(view::role::df_base), 1), 0.75);
}

// Memory handed to the writer filled with garbage, so a byte it fails to write shows.
class GarbageMemory final : public ql_geo::binary_result::daylight::encode::FrameMemory {
 public:
  explicit GarbageMemory(bool give) : give_(give) {}
  std::uint8_t* place(std::uint64_t size) override {
    ++asked;
    if (!give_) return nullptr;
    // Every byte starts as 0xA5, so any byte the encoder leaves unwritten makes the comparison
    // with its own buffer fail.
    bytes.assign(size, 0xA5);
    return bytes.data();
  }
  std::vector<std::uint8_t> bytes;
  int asked = 0;

 private:
  bool give_;
};

// Each table is encoded three ways: into the encoder's own buffer, into given memory and with
// memory refused.
TEST(DaylightEncode, IntoCallerMemoryEqualsOwnBuffer) {
  // Every layout, a chunk (df absent for a sensor, chunk columns) and rooms: the frame written
  // into the caller's memory is byte for byte the writer's own; memory refused: the own buffer.
  Table buildings;
  buildings.layout = tb::DaylightLayout::Buildings;
  buildings.buildings = {"A", "B"};
  buildings.add("L1").sensor(1.0).sensor(2.5).building = 0;
  buildings.add("L2").sensor(3.0).building = 1;
  buildings.warnings = {"w1", "w2"};
  Table single;
  single.layout = tb::DaylightLayout::Single;
  single.add("").sensor(0.25).sensor(-0.0);
  const Table rooms = floors(), one_chunk = chunk(), empty;
  for (const Table* t : std::vector<const Table*>{&buildings, &single, &rooms, &one_chunk, &empty}) {
    auto own = tb::DaylightTable::encode(t->view(), kLimits);
    ASSERT_TRUE(own) << own.error().message();
    GarbageMemory given(true), refused(false);
    auto placed = ql_geo::binary_result::daylight::encode::encode(t->view(), kLimits, &given);
    ASSERT_TRUE(placed) << placed.error().message();
    // With memory given, the returned buffer is empty and the frame is in given.bytes, requested
    // by one place call.
    EXPECT_TRUE(placed->empty());
    EXPECT_EQ(given.asked, 1);
    EXPECT_EQ(as_text(given.bytes), as_text(*own));
    // place returns nullptr here, so the encoder falls back to returning its own buffer, which
    // must match.
    auto kept = ql_geo::binary_result::daylight::encode::encode(t->view(), kLimits, &refused);
    ASSERT_TRUE(kept);
    EXPECT_EQ(as_text(*kept), as_text(*own));
  }
}

TEST(DaylightEncode, EmptyFloorsFrame) {
  Table t;
  const auto d = round_trip(t);
  const auto& v = d.view;
  EXPECT_EQ(v.metadata.sensor_count, 0u);
  for (std::uint16_t r = 1; r <= 26; ++r) {
    const auto& s = v.section(r);
    // These seven roles hold offsets: even with no entries each keeps one element, and that
    // element must be zero.
    const bool offsets = r == 7 || r == 9 || r == 12 || r == 14 || r == 16 || r == 20 || r == 23;
    EXPECT_EQ(s.element_count, offsets ? 1u : 0u) << r;
    if (offsets) {
      EXPECT_EQ(s.payload, std::string(s.payload.size(), '\0')) << r;
    }
  }
}

// Each table breaks one or more rules and must get exactly the first refusal the encoder reaches,
// so cases that break two rules pin down which check runs first.
TEST(DaylightEncode, RefusalsInPhaseOrder) {
  auto refusal = [](const std::string& text) { return "result metadata is invalid: daylight table: " + text; };
  struct Case {
    const char* name;
    Table table;
    std::string expected;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Table t, std::string expected) { cases.push_back({name, std::move(t), std::move(expected)}); };
  {
    Table t = floors();
    t.layout = tb::DaylightLayout::Single;
    add("single with two groups", t, refusal("the single layout has one group with key \"\""));
  }
  {
    Table t = floors();
    t.buildings = {"A"};
    add("buildings in floors", t, refusal("only the buildings layout has buildings"));
  }
  {
    Table t = floors();
    t.layout = tb::DaylightLayout::Buildings;
    t.buildings = {"A"};
    add("group without building", t, refusal("a group has no building"));
    t.groups[0].building = 0;
    t.groups[1].building = 1;
    // Group 1 points at building 1 while only building 0 exists; this is reported as a
    // building-order refusal.
    add("building out of range", t, refusal("group buildings are not in building order"));
    t.buildings = {"A", "A"};
    add("repeated building ids", t, refusal("building ids must be unique"));
    t.buildings = {"A", "B"};
    t.groups[1].key = "L1";
    t.groups[1].building = 0;
    add("repeated key in one building", t, refusal("group keys must be unique within their parent"));
    t.groups[1].building = 1;
    // The same key is allowed once the two groups sit under different buildings.
    add("repeated key in two buildings", t, "ok");
  }
  {
    Table t = floors();
    t.groups[1].key = "L1";
    add("repeated floor key", t, refusal("group keys must be unique within their parent"));
  }
  {
    Table t = chunk();
    t.chunk.reset();
    add("chunk columns without header", t, refusal("chunk columns need the chunk header"));
    t = chunk();
    // End 13 no longer fits the chunk's two sensors starting at 10.
    t.chunk->end = 13;
    add("chunk header range", t, refusal("a chunk is one floors group with chunk columns"));
    t = chunk();
    t.chunk->rho_avg = kNaN;
    add("chunk header NaN", t, refusal("a chunk is one floors group with chunk columns"));
    t = chunk();
    t.groups[0].mean = 1.0;
    add("chunk means", t, refusal("a chunk group has no means"));
    t = chunk();
    // Chunk room rows carry only window area, floor area and irc; the first five statistics must
    // stay NaN.
    t.groups[0].rooms[0].stats[0] = 1.0;
    add("room-meta with statistics", t, refusal("a room-meta row carries statistics"));
  }
  {
    Table t = floors();
    t.groups[0].y.pop_back();
    add("column lengths", t, refusal("group \"L1\": column lengths differ"));
    t = floors();
    t.groups[1].mean = 1.0;
    // L2 has no room codes, so a mean on it is refused as rooms without room codes.
    add("mean without room codes", t, refusal("group \"L2\": rooms without room codes"));
    t = floors();
    t.groups[0].mean = kNaN;
    add("NaN mean", t, refusal("mean-df is not finite"));
    t = floors();
    t.groups[0].mean_all = std::numeric_limits<double>::infinity();
    add("infinite mean-all", t, refusal("mean-df-all is not finite"));
    t = floors();
    t.groups[0].rooms[1].id = "r1";
    add("room ids repeat", t, refusal("group \"L1\": room ids repeat"));
    t = floors();
    // A NaN statistic is allowed (Kitchen's median) but an infinite one is not.
    t.groups[0].rooms[1].stats[3] = -std::numeric_limits<double>::infinity();
    add("infinite statistic", t, refusal("a room statistic is infinite"));
    t = floors();
    // r1 has two sensors coded 0, so a count of 3 is refused.
    t.groups[0].rooms[0].sensors = 3;
    add("room sensor count", t, refusal("group \"L1\": a room's sensors differ from its sensor count"));
    t = floors();
    t.groups[0].key = "L\t1";
    t.groups[0].rooms.push_back(Room{"r3", "Empty", {}, 0});
    // The group key appears in the message quoted, with its tab escaped as \t.
    add("room without sensors, quoted key", t, refusal("group \"L\\t1\": a room's sensors differ from its sensor count"));
  }
  {
    Table t = floors();
    t.groups[0].df[1] = 0.12345;
    // 0.12345 has five significant digits; the message shows the value in exponent form.
    add("df 0.12345", t, refusal("df 1.2345e-1 has no exact f32 form"));
    t.groups[0].df[1] = std::numeric_limits<double>::infinity();
    t.groups[0].x[1] = kNaN;
    // The coordinate is also NaN, but the df check comes first and decides the message.
    add("df +inf before the coordinate", t, refusal("df inf has no exact f32 form"));
    t = floors();
    t.groups[0].df[1] = 1e30;
    add("df 1e30", t, refusal("df 1e30 has no exact f32 form"));
    t = floors();
    t.groups[1].df[0] = kNaN;
    // In a final frame every sensor needs a df; NaN marks it absent.
    add("final sensor without df", t, refusal("a sensor has no df"));
    t = floors();
    t.groups[1].z[1] = std::numeric_limits<double>::infinity();
    add("coordinate", t, refusal("a coordinate is not finite"));
    t = floors();
    (*t.groups[0].codes)[3] = 2;
    // L1 has rooms 0 and 1, so code 2 points past the last room row.
    add("room code one past the last room", t, refusal("a room code has no room row"));
  }
  {
    Table t = chunk();
    t.groups[0].base[1] = kNaN;
    add("chunk sensor without df or df-base", t, refusal("a sensor has no df"));
    t = chunk();
    t.groups[0].base[0] = 0.5;
    // Sensor 0 already has df 0.5, so a df-base on it as well is refused.
    add("df and df-base", t, refusal("a sensor has both df and df-base"));
    t = chunk();
    t.groups[0].sc[1] = kNaN;
    add("sc NaN", t, refusal("a chunk value is not finite"));
    t = chunk();
    t.groups[0].raw[0] = -std::numeric_limits<double>::infinity();
    add("df-raw infinite", t, refusal("a chunk value is not finite"));
  }
  for (const auto& c : cases) EXPECT_EQ(encode_result(c.table), c.expected) << c.name;
  FrameLimits small = kLimits;
  small.max_sections = 25;
  // The frame needs 26 sections, one more than the lowered limit.
  EXPECT_EQ(encode_result(floors(), small), "frame limit exceeded: section count");
  small = kLimits;
  small.max_total_bytes = 100;
  // 100 bytes is less than the header and section table alone.
  EXPECT_EQ(encode_result(floors(), small), "frame limit exceeded: total bytes");
}

// Rooms are counted over the whole table: 40000 plus 25535 is 65535 and encodes, while one more
// room in the last group is refused.
TEST(DaylightEncode, RoomLimit) {
  Table t;
  std::uint32_t made = 0;
  for (int gi = 0; gi < 2; ++gi) {
    auto& g = t.add("L" + std::to_string(gi));
    g.codes.emplace();
    const std::uint32_t count = gi == 0 ? 40000 : 25535;
    for (std::uint32_t j = 0; j < count; ++j) {
      g.rooms.push_back(Room{"r" + std::to_string(made++), "n", {}, 1});
      // Room codes index rooms within their own group, so j restarts at 0 for each group.
      g.sensor(1.0, static_cast<std::uint16_t>(j));
    }
  }
  EXPECT_EQ(encode_result(t), "ok");
  auto& last = t.groups.back();
  last.rooms.push_back(Room{"extra", "n", {}, 1});
  last.sensor(1.0, static_cast<std::uint16_t>(last.rooms.size() - 1));
  EXPECT_EQ(encode_result(t), "result metadata is invalid: daylight table: more than 65 535 rooms");
}

TEST(DaylightEncode, LegendKinds) {
  Table t;
  t.legend = {tb::LegendNumber{ql_base::json::NumberKind::U64, 0},
              tb::LegendNumber{ql_base::json::NumberKind::F64, 0, 0, 100.0}};
  auto d = round_trip(t);
  EXPECT_EQ(d.view.metadata.legend[0].kind, ql_base::json::NumberKind::U64);
  EXPECT_EQ(d.view.metadata.legend[1].kind, ql_base::json::NumberKind::F64);
  // The F64 legend value keeps its ".0" in the metadata text while the U64 one does not.
  EXPECT_NE(d.frame.find(R"("legend":[0,100.0])"), std::string::npos);
}

// Returns the text json_out writes for one number.
std::string num(double x) {
  std::string out;
  json_out::Out::num(out, x);
  return out;
}

// Whole numbers below 1e16 keep ".0" and 1e16 switches to exponent form; small values stay plain
// down to 0.00001, 1e-6 is written in exponent form, and NaN and infinities become null.
TEST(DaylightJsonOut, NumberText) {
  EXPECT_EQ(num(1e15), "1000000000000000.0");
  EXPECT_EQ(num(1e16), "1e+16");
  EXPECT_EQ(num(0.00001), "0.00001");
  EXPECT_EQ(num(0.000001), "1e-6");
  EXPECT_EQ(num(-0.0), "-0.0");
  EXPECT_EQ(num(12.0), "12.0");
  EXPECT_EQ(num(2.5e-7), "2.5e-7");
  EXPECT_EQ(num(kNaN), "null");
  EXPECT_EQ(num(-std::numeric_limits<double>::infinity()), "null");
}

// Quotes and tabs in room names are escaped while non-ASCII text is kept; a sensor in no room gets
// "room":null, L2 has no room fields at all and Kitchen's NaN median becomes null.
TEST(DaylightJsonOut, FloorsDocument) {
  Table t = floors();
  t.groups[0].rooms[0].name = "O\"ff\tice";
  t.groups[0].rooms[1].name = "Küche";
  t.groups[0].df[1] = 2.345;
  t.warnings = {"w"};
  const auto d = round_trip(t);
  EXPECT_EQ(json_out::document(d.view),
            R"({"floors":{"L1":{"output":[{"x":0.0,"y":0.0,"z":0.75,"df":0.1235,"room":"r1"},)"
            R"({"x":1.0,"y":2.0,"z":0.75,"df":2.345,"room":"r1"},{"x":2.0,"y":4.0,"z":0.75,"df":3.0,"room":"r2"},)"
            R"({"x":3.0,"y":6.0,"z":0.75,"df":0.0,"room":null}],"min-legend":0,"max-legend":100,)"
            R"("rooms":{"r1":{"name":"O\"ff\tice","sensors":2,"mean-df":1.5,"median-df":1.25,"min-df":0.5,)"
            R"("max-df":3.0,"area-pct-df-ge-2":40.0,"window-area":2.0,"floor-area":20.0,"irc":0.25},)"
            R"("r2":{"name":"Küche","sensors":1,"mean-df":2.0,"median-df":null,"min-df":1.0,"max-df":3.0,)"
            R"("area-pct-df-ge-2":50.0,"window-area":1.0,"floor-area":10.0,"irc":0.5}},"mean-df":1.5,"mean-df-all":1.25},)"
            R"("L2":{"output":[{"x":0.0,"y":0.0,"z":0.75,"df":1.0},{"x":1.0,"y":2.0,"z":0.75,"df":12.0}],)"
            R"("min-legend":0,"max-legend":100}},"warnings":["w"]})");
}

TEST(DaylightJsonOut, BuildingsSingleAndChunk) {
  Table b;
  b.layout = tb::DaylightLayout::Buildings;
  b.buildings = {"A", "B"};
  b.add("L1").sensor(1.0).building = 1;
  // Building A has no groups but still appears with an empty floors object.
  EXPECT_EQ(json_out::document(round_trip(b).view),
            R"({"buildings":{"A":{"floors":{}},"B":{"floors":{"L1":{"output":[{"x":0.0,"y":0.0,"z":0.75,"df":1.0}],)"
            R"("min-legend":0,"max-legend":100}}}}})");
  Table s;
  s.layout = tb::DaylightLayout::Single;
  s.add("").sensor(0.5);
  s.warnings = {"late"};
  // The single layout has no key wrapper; warnings are written only when there are any, as s2
  // shows.
  EXPECT_EQ(json_out::document(round_trip(s).view),
            R"({"output":[{"x":0.0,"y":0.0,"z":0.75,"df":0.5}],"min-legend":0,"max-legend":100,"warnings":["late"]})");
  Table s2 = s;
  // Comma expressions clear all four columns, leaving a group with no sensors.
  s2.groups[0].x.clear(), s2.groups[0].y.clear(), s2.groups[0].z.clear(), s2.groups[0].df.clear();
  s2.warnings.clear();
  EXPECT_EQ(json_out::document(round_trip(s2).view), R"({"output":[],"min-legend":0,"max-legend":100})");
  // In a chunk, a sensor with a df-base shows "df-base" instead of "df", df-raw is left out where
  // NaN, and rooms become "room-meta" rows.
  EXPECT_EQ(json_out::document(round_trip(chunk()).view),
            R"({"floors":{"L1":{"output":[{"x":0.0,"y":0.0,"z":0.75,"room":"r1","sc":1.0,"df":0.5,"df-raw":0.4},)"
            R"({"x":1.0,"y":2.0,"z":0.75,"room":null,"sc":2.0,"df-base":0.75}],"min-legend":0,"max-legend":100,)"
            R"("sensor-range":{"start":10,"end":12,"total":20},"irc-floor-wide":{"window-area":3.5,"floor-area":50.0,)"
            R"("rho-avg":0.5,"sum-sc":12.25,"count":2,"free-count":1},"room-meta":{"r1":{"name":"Office",)"
            R"("window-area":2.0,"floor-area":20.0,"irc":0.25}}}}})");
}

TEST(DaylightSummary, FinalAndChunk) {
  const auto d = round_trip(floors());
  const std::string text = d.view.summary_text();
  // Byte position of a section's payload within the frame, the offset the summary reports.
  const auto offset = [&](std::uint16_t r) {
    return std::to_string(d.view.section(r).payload.data() - d.view.frame.data());
  };
  EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"layout":"floors","sensor_count":6,"legend":[0,100],"sections":{"df":)"));
  EXPECT_NE(text.find(R"("df":{"offset":)" + offset(1) + R"(,"count":6,"dtype":"f32"})"), std::string::npos);
  // Six sensors need one validity byte.
  EXPECT_NE(text.find(R"("df_validity":{"offset":)" + offset(2) + R"(,"count":1,"dtype":"u8"})"), std::string::npos);
  EXPECT_NE(text.find(R"("room":{"offset":)" + offset(6) + R"(,"count":6,"dtype":"u16"})"), std::string::npos);
  EXPECT_NE(text.find(R"("sc":{"offset":)" + offset(24) + R"(,"count":0,"dtype":"f64"})"), std::string::npos);
  // L2 has no rooms; its room range 2 to 2 starts right after L1's two rooms.
  EXPECT_NE(text.find(R"({"key":"L2","building":null,"start":4,"end":6,"rooms":false,"room_start":2,"room_end":2,)"
                      R"("mean_df":null,"mean_df_all":null})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"id":"r2","name":"Kitchen","sensors":1,"mean_df":2.0,"median_df":null,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(],"buildings":[],"warnings":[],"chunk":null})"));

  const auto c = round_trip(chunk());
  const std::string ctext = c.view.summary_text();
  EXPECT_NE(ctext.find(R"("chunk":{"start":10,"end":12,"total":20,"count":2,"free_count":1,"window_area":3.5,)"
                       R"("floor_area":50.0,"rho_avg":0.5,"sum_sc":12.25}})"),
            std::string::npos);
  EXPECT_NE(ctext.find(R"("df_raw":{"offset":)"), std::string::npos);

  Table f;
  f.legend = {tb::LegendNumber{ql_base::json::NumberKind::F64, 0, 0, 0.0},
              tb::LegendNumber{ql_base::json::NumberKind::F64, 0, 0, 100.0}};
  // Nine groups keyed "a" to "i", one sensor each, so df validity needs two bytes.
  for (int k = 0; k < 9; ++k) f.add(k == 0 ? "a" : std::string(1, static_cast<char>('a' + k))).sensor(1.0);
  const auto fv = round_trip(f);
  const std::string ftext = fv.view.summary_text();
  EXPECT_NE(ftext.find(R"("legend":[0.0,100.0])"), std::string::npos);
  EXPECT_NE(ftext.find(R"("df_validity":{"offset":)" + std::to_string(fv.view.section(2).payload.data() - fv.view.frame.data()) +
                       R"(,"count":2,)"),
            std::string::npos);
}

}  // namespace
