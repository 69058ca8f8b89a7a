// libFuzzer target: tree record normalisation and its text helpers. The first byte picks the
// path: the HSTORE reader on the rest of the input (every key once), normalisation of the rest
// as a document on the map path or the inventory path (the output writes and reads back), or the
// number and Unicode text helpers (trimming gives a piece of the text, lower case keeps valid
// UTF-8 valid).
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] trees_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/utf8.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"
#include "ql_geodata/trees/trees.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace trees = ql_geodata::trees;
  namespace json = ql_base::json;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto pairs = trees::hstore::parse(text);
      std::unordered_set<std::string_view> keys;
      for (const auto& m : pairs)
        if (!keys.insert(m.key).second || !m.value.is_string()) std::abort();
      break;
    }
    case 1:
    case 2: {
      const std::string_view source = data[0] % 4 == 1 ? "osm" : "parks";
      // The text route (features read on the pool) answers what the tree route answers.
      auto streamed = trees::normalize_text(text, source, std::nullopt);
      auto doc = json::parse(text);
      if (!doc) {
        if (streamed) std::abort();
        return 0;
      }
      auto out = trees::normalize(std::move(*doc), source, std::nullopt);
      if (out.has_value() != streamed.has_value()) std::abort();
      if (!out) {
        if (out.error().message() != streamed.error()) std::abort();
        return 0;
      }
      const std::string written = json::to_plain(*out);
      if (written != *streamed) std::abort();
      if (!json::parse(written)) std::abort();
      break;
    }
    default: {
      (void)ql_base::numtext::parse_decimal(text);
      (void)ql_base::numtext::parse_int64(text);
      const auto trimmed = ql_base::unicode::trim_white_space(text);
      if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) std::abort();
      const std::string lower = ql_base::unicode::to_lower(text);
      if (json::utf8::valid(text) && !json::utf8::valid(lower)) std::abort();
      (void)ql_base::unicode::split_white_space(text);
      const json::Value v(std::string{text});
      (void)trees::tags::parse_meters(&v);
      (void)trees::overlay::measurement(&v);
    }
  }
  return 0;
}
