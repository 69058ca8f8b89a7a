// libFuzzer target: the weather selections over arbitrary documents: the hour filter, the model
// inputs and the nearest stations. The streamed model inputs must answer what the tree route answers. The first byte picks the path and the numbers; the rest is
// split at its first NUL into the two documents. Every success must be JSON that reads back, and
// the streamed station ranking must refuse exactly what the tree reader refuses.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] weather_select_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geodata/weather/model_inputs.hpp"
#include "ql_geodata/weather/stations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace weather = ql_geodata::weather;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string_view first = rest.substr(0, cut);
  const std::string_view second =
      cut == std::string_view::npos
          ? std::string_view(R"({"analysis_type":"solar-radiation","time_period":{"start_month":1,"start_day":1,)"
                             R"("start_hour":22,"end_month":12,"end_day":31,"end_hour":2}})")
          : rest.substr(cut + 1);
  switch (data[0] % 3) {
    case 0: {
      auto out = weather::stations::filter_hours_text(first, second);
      if (out && !ql_base::json::parse(*out)) std::abort();
      break;
    }
    case 1: {
      auto out = weather::model_inputs::model_inputs_text(first, second);
      if (out && !ql_base::json::parse(*out)) std::abort();
      // the streamed document gives what the two trees give, success or failure
      auto tree = weather::model_inputs::model_inputs_tree_text(first, second);
      if (out.has_value() != tree.has_value()) std::abort();
      if (out ? *out != *tree : out.error() != tree.error()) std::abort();
      break;
    }
    default: {
      auto out = weather::stations::nearest_stations_text(first, (data[0] >> 2) - 30.0, 8.0, 500.0, data[0] >> 4);
      if (out && !ql_base::json::parse(*out)) std::abort();
      // a catalogue the tree reader refuses is refused by the stream with the same text
      auto tree = ql_base::json::parse(first);
      if (!tree && (out || out.error() != tree.error().message())) std::abort();
      break;
    }
  }
  return 0;
}
