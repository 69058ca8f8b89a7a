#include "ql_simprep/interior_parts/body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/parallel/parallel.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;

// A floors part naming `n` floors, with a range when `ranged`.
ip::Part floors_part(int n, bool ranged) {
  ip::Part p;
  p.key = "part0";
  p.floors = std::vector<ql_base::json::Value>{};
  for (int i = 0; i < n; ++i) p.floors->emplace_back(static_cast<std::uint64_t>(i));
  if (ranged) p.range = std::pair<std::uint64_t, std::uint64_t>{5, 17};
  return p;
}

std::string floors_text(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) t += (i ? "," : "") + std::to_string(i);
  return t + "]";
}

TEST(PartBody, PiecesPlacedOnceEqualTheBodyWrittenPlainly) {
  // Requests whose every "floors" member becomes the part's list, small (placed on the calling
  // thread) and large (placed in stretches on the pool, pieces cut across stretches), with
  // whitespace and other members between them: the placed body equals the one written plainly,
  // and its size is known before it is placed.
  for (const int members : {3, 2000, 9000}) {
    for (const bool ranged : {false, true}) {
      std::string request = "{ \"grid-size\" : 0.5 ,";
      std::string want = "{\"grid-size\":0.5";
      const std::string list = floors_text(members % 7 == 0 ? 1 : 300);
      for (int m = 0; m < members; ++m) {
        request += m % 3 == 0 ? "\n\"floors\": [9, 9]," : "\"floors\":0,";
        if (m % 5 == 0) request += "\"sensor-range\":{\"a\": 1},\"x\\u0041\" : [ 1 ,2],";
        want += ",\"floors\":" + list;
        if (m % 5 == 0) want += (ranged ? "" : ",\"sensor-range\":{\"a\": 1}") + std::string(",\"xA\":[ 1 ,2]");
      }
      request += "\"end\":true}";
      want += ",\"end\":true";
      if (ranged) want += ",\"sensor-range\":{\"floor\":0,\"start\":5,\"end\":17}";
      want += "}";
      const ip::Part part = floors_part(members % 7 == 0 ? 1 : 300, ranged);
      auto pieces = ip::plan::part_body_pieces(request, part);
      ASSERT_TRUE(pieces) << pieces.error().message();
      ASSERT_EQ(pieces->size(), want.size());
      std::string placed(pieces->size(), '\0');
      pieces->place(placed.data());
      EXPECT_TRUE(placed == want) << members << " " << ranged;
      const auto serial = ql_base::parallel::serial([&] { return ip::plan::part_body(request, part); });
      ASSERT_TRUE(serial);
      EXPECT_TRUE(*serial == want);
    }
  }
}

TEST(PartBody, EmptyRequestAndRefusals) {
  ip::Part whole;
  whole.key = "part0";
  auto body = ip::plan::part_body(" { } ", whole);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{}");
  auto refused = ip::plan::part_body("{\"a\":1}", floors_part(1, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the part names floors but the request has no floors list");
}

}  // namespace
