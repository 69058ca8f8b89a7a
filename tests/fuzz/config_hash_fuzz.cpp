// libFuzzer target for the configuration canonical text read straight from JSON text: it must
// give exactly the text of the value-tree route (plain and building-attributes forms), and fail
// exactly where the reader fails. The route that cuts the text into pieces (with pieces of a few
// bytes, so that every input is cut) must give the same text for every readable object, and
// nothing for every text the reader refuses.
//
// Build and run (from the repository root):
//   clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
//     -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc \
//     tests/fuzz/config_hash_fuzz.cpp src/ql_base/json/{pull,reader,typed,plain_writer}.cpp \
//     src/ql_base/numtext/numtext.cpp src/ql_base/debug_quote/quote.cpp src/ql_base/digest/digest.cpp \
//     src/ql_geo/geo_hash_config/{geo_hash_config,split}.cpp src/ql_geo/geo_hash_config_float/float_text.cpp \
//     src/ql_base/json/structure.cpp src/ql_base/parallel/parallel.cpp \
//     src/ql_geo/geo_hash/geo_hash.cpp src/ql_geo/packing/packing.cpp src/ql_geo/geo_error.cpp \
//     src/ql_geo/bin_encoding/*.cpp src/ql_base/base64/base64.cpp src/ql_base/deflate/*.cpp \
//     -lcrypto -lz -ldeflate -ltbb -o /tmp/config_hash_fuzz
//   /tmp/config_hash_fuzz -max_total_time=60 /tmp/config_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash_config/geo_hash_config.hpp"

namespace gc = ql_geo::geo_hash_config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string streamed;
  gc::NumberMemo m1;
  auto r = gc::write_canonical_text(text, streamed, m1);
  auto value = ql_base::json::parse(text);
  if (r.has_value() != value.has_value()) std::abort();
  // The split route, with pieces of 1 to 16 bytes chosen by the input.
  const gc::SplitOptions small{1 + size % 16, 0};
  auto runs = gc::canonical_runs_split(text, false, small);
  if (runs.has_value() != (value && value->is_object())) std::abort();
  if (!value) {
    if (r.error().message() != value.error().message()) std::abort();
    if (gc::canonical_runs_split(text, true, small)) std::abort();
    // The building-attributes form reads (or passes over) every byte alike.
    std::string stripped;
    gc::NumberMemo m5;
    auto rb = gc::write_canonical_text(text, stripped, m5, true);
    if (rb || rb.error().message() != value.error().message()) std::abort();
    return 0;
  }
  std::string tree;
  gc::NumberMemo m2;
  gc::write_canonical(*value, tree, m2);
  if (tree != streamed) std::abort();
  if (runs && !(*runs == streamed)) std::abort();
  // The building-attributes form against the same stripping done on the tree.
  if (value->is_object()) {
    std::string stripped_text;
    gc::NumberMemo m3;
    if (!gc::write_canonical_text(text, stripped_text, m3, true)) std::abort();
    for (auto& building : value->as_object()) {
      if (!building.value.is_object()) {
        building.value = ql_base::json::Value(ql_base::json::Object{});
        continue;
      }
      std::erase_if(building.value.as_object(), [](const ql_base::json::Member& m) {
        return m.key.starts_with("coordinates") || m.key.starts_with("indices");
      });
    }
    std::string stripped_tree;
    gc::NumberMemo m4;
    gc::write_canonical(*value, stripped_tree, m4);
    if (stripped_tree != stripped_text) std::abort();
    auto stripped_runs = gc::canonical_runs_split(text, true, small);
    if (!stripped_runs || !(*stripped_runs == stripped_text)) std::abort();
  }
  return 0;
}
