// libFuzzer target: the vegetation instances document reader and expansion, and the streamed
// reading of tree features into instances. The first byte picks the path: the features read into
// an instances document (which reads back whole); the Base64 check without a buffer must report
// exactly what the decoder reports; or the rest is split at its first NUL into an instances
// document and a registry, read and expanded (the expanded text reads back whole).
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] instances_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_simprep/instances/instances.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b64 = ql_base::base64;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 3) == 2) {
    // The streamed tree features: any success reads back, stamped with the version given.
    const std::string_view registry =
        R"({"clientModels":{"m":{"height":2,"crownDiameter":1,"mesh":{"mesh_id":1,"coordinates":[0,0,0,1,0,0,0,1,1],"indices":[0,1,2]}}}})";
    auto out = ql_simprep::instances::instances_from_points(rest, 13.4, 52.5, registry, "1.2.0");
    if (out && !ql_base::json::parse(*out)) std::abort();
    return 0;
  }
  if (data[0] & 1) {
    const auto checked = ql_simprep::instances::check_base64(rest);
    const auto shape = b64::layout(rest);
    if (!shape) {
      if (checked || !(checked.error() == shape.error())) std::abort();
      return 0;
    }
    std::vector<std::uint8_t> buf(shape->decoded_size);
    const auto decoded = b64::decode_into(rest, buf.data());
    if (decoded.has_value() != checked.has_value()) std::abort();
    if (!decoded && !(decoded.error() == checked.error())) std::abort();
    return 0;
  }
  const std::size_t cut = rest.find('\0');
  const std::string_view text = rest.substr(0, cut);
  const std::string_view registry_text =
      cut == std::string_view::npos
          ? std::string_view(R"({"m":{"height":2,"crownDiameter":1,"mesh":{"mesh_id":1,"coordinates":[0,0,0,1,0,0,0,1,1],"indices":[0,1,2]}}})")
          : rest.substr(cut + 1);
  auto doc = ql_simprep::instances::read_document(text);
  if (!doc) return 0;
  auto registry = ql_base::json::parse(registry_text);
  if (!registry) return 0;
  auto models = ql_simprep::vegetation::parse_client_models(*registry);
  if (!models) return 0;
  auto out = ql_simprep::instances::expand_instances(*doc, *models, doc->registry_version);
  if (out && !ql_base::json::parse(*out)) std::abort();
  return 0;
}
