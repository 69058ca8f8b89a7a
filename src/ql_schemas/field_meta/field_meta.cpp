// FIELD_META is a projection of the committed field source: nothing is restated here, so the
// kernel table cannot drift from the document written from the same source.
#include "ql_schemas/field_meta/field_meta.hpp"

#include <algorithm>
#include <utility>

#include "ql_schemas/field_registry/fields.hpp"

namespace ql_schemas::field_meta {
namespace {

namespace src = field_registry::source;

constexpr std::optional<std::string_view> present(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The records of source block index K (block number K + 1).
template <std::size_t K>
constexpr auto project_block() {
  constexpr src::Block defs = src::BLOCKS[K];
  std::array<FieldRecord, defs.size()> out{};
  for (std::size_t i = 0; i < defs.size(); ++i)
    out[i] = FieldRecord{defs[i].key, present(defs[i].server_default), present(defs[i].group), defs[i].hash};
  return out;
}
template <std::size_t K>
constexpr auto META_BLOCK = project_block<K>();

template <std::size_t... K>
constexpr auto all_blocks(std::index_sequence<K...>) {
  return std::array<FieldBlock, sizeof...(K)>{FieldBlock(META_BLOCK<K>)...};
}
constexpr auto META_BLOCKS = all_blocks(std::make_index_sequence<std::size(src::BLOCKS)>{});

// The block list of model M.
template <std::size_t M>
constexpr auto project_model() {
  constexpr auto numbers = src::MODELS[M].blocks;
  std::array<FieldBlock, numbers.size()> out{};
  for (std::size_t i = 0; i < numbers.size(); ++i) out[i] = META_BLOCKS[numbers[i] - 1];
  return out;
}
template <std::size_t M>
constexpr auto MODEL_BLOCKS = project_model<M>();

template <std::size_t... M>
constexpr std::array<ModelEntry, MODEL_COUNT> all_models(std::index_sequence<M...>) {
  return {ModelEntry{src::MODELS[M].wire_name, src::MODELS[M].request_type, MODEL_BLOCKS<M>}...};
}

}  // namespace

constexpr std::array<ModelEntry, MODEL_COUNT> FIELD_META = all_models(std::make_index_sequence<MODEL_COUNT>{});

const ModelEntry* model_fields(std::string_view analysis_type) noexcept {
  auto it = std::ranges::find(FIELD_META, analysis_type, &ModelEntry::wire_name);
  return it == FIELD_META.end() ? nullptr : &*it;
}

}  // namespace ql_schemas::field_meta
