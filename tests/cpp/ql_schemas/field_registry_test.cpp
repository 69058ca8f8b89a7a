/*
 * Checks that the JSON registry document from field_registry agrees, entry by entry, with the
 * compiled FIELD_META table, and that model and geometry-group lookups match names exactly.
 * parsed_document turns the document text into a Value, and hash_name maps each HashClass to the
 * spelling the document uses, so the records can be compared directly. The other tests pin sample
 * server-default texts, per-model field counts and per-model hash classes. They also check the
 * byte layout of the document text and a few geometry-group facts.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_schemas/field_meta/field_meta.hpp"
#include "ql_schemas/field_registry/document.hpp"
#include "ql_schemas/geometry_groups/geometry_groups.hpp"

namespace {

using ql_base::json::Value;
using ql_schemas::field_meta::FIELD_META;
using ql_schemas::field_meta::HashClass;
using ql_schemas::field_meta::model_fields;

// Parses the registry text with duplicate keys set to Refuse. A parse failure is recorded as a
// non-fatal failure, and a default-constructed Value is returned instead of dereferencing the
// failed result.
Value parsed_document() {
  auto doc = ql_base::json::parse(ql_schemas::field_registry::registry_document(),
                                  {.duplicates = ql_base::json::DuplicateKeys::Refuse});
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return doc ? std::move(*doc) : Value();
}

// Returns the document's spelling of each HashClass. The final "?" is reached only for a value
// outside the three enumerators, and it would then differ from every document string.
std::string_view hash_name(HashClass h) {
  switch (h) {
    case HashClass::Value: return "value";
    case HashClass::Exclude: return "exclude";
    case HashClass::Group: return "group";
  }
  return "?";
}

// The host document and the kernel table agree for every model: keys, order, hash classes,
// groups and server defaults (the default's text byte for byte).
TEST(FieldRegistry, DocumentAgreesWithModelFields) {
  Value doc = parsed_document();
  ASSERT_TRUE(doc.is_object());
  // The top level must hold exactly two members, with registryVersion first and equal to 1. The
  // models member is then looked up by name.
  ASSERT_EQ(doc.as_object().size(), 2u);
  EXPECT_EQ(doc.as_object()[0].key, "registryVersion");
  EXPECT_EQ(doc.as_object()[0].value.as_u64(), 1u);
  const auto& models = doc.find("models")->as_object();
  // Models are matched to FIELD_META by position, so the document must list models in table order.
  ASSERT_EQ(models.size(), FIELD_META.size());

  std::size_t total = 0;
  for (std::size_t m = 0; m < models.size(); ++m) {
    const auto& entry = FIELD_META[m];
    SCOPED_TRACE(entry.wire_name);
    EXPECT_EQ(models[m].key, entry.wire_name);
    // model_fields must return the address of this very table entry, not an equal copy elsewhere.
    ASSERT_EQ(model_fields(models[m].key), &entry);
    EXPECT_EQ(models[m].value.find("requestType")->as_string(), entry.request_type);

    const auto& fields = models[m].value.find("fields")->as_array();
    std::size_t i = 0;
    // Blocks are flattened in order, so the document's fields array must be the concatenation of
    // every block's records; i walks that array across block boundaries.
    for (const auto& block : entry.blocks) {
      for (const auto& record : block) {
        ASSERT_LT(i, fields.size());
        const Value& f = fields[i++];
        SCOPED_TRACE(record.key);
        EXPECT_EQ(f.find("key")->as_string(), record.key);
        EXPECT_EQ(f.find("hash")->as_string(), hash_name(record.hash));
        const Value* group = f.find("group");
        // A missing group member must match an empty optional, and a present one must match its
        // text.
        EXPECT_EQ(group ? std::optional<std::string_view>(group->as_string()) : std::nullopt, record.group);
        const Value& def = *f.find("serverDefault");
        // The default is compared as the compact text that to_plain writes for the parsed value,
        // so stored default texts must already be in that form. A record with no default must
        // still carry the member, set to null.
        if (record.server_default) {
          EXPECT_EQ(ql_base::json::to_plain(def), *record.server_default);
        } else {
          EXPECT_TRUE(def.is_null());
        }
      }
    }
    // The document may hold no fields beyond the records of the table.
    EXPECT_EQ(i, fields.size());
    total += i;
  }
  // The record count across all models is fixed at 231.
  EXPECT_EQ(total, 231u);
}

// Every stored default must parse as JSON and must not be null, because null in the document means
// that no default exists.
TEST(FieldRegistry, EveryServerDefaultIsJson) {
  for (const auto& entry : FIELD_META)
    for (const auto& block : entry.blocks)
      for (const auto& record : block)
        if (record.server_default) {
          auto v = ql_base::json::parse(*record.server_default);
          ASSERT_TRUE(v.has_value()) << record.key << ": " << v.error().message();
          EXPECT_FALSE(v->is_null()) << record.key;
        }
}

TEST(FieldRegistry, ServerDefaultTexts) {
  // Looks up a record's default by key. An unknown key adds a failure, since it would otherwise
  // look the same as a key that has no default.
  auto def = [](std::string_view model, std::string_view key) -> std::optional<std::string_view> {
    for (const auto& block : model_fields(model)->blocks)
      for (const auto& record : block)
        if (record.key == key) return record.server_default;
    ADD_FAILURE() << key;
    return std::nullopt;
  };
  EXPECT_EQ(def("sky-view-factors", "surface-grid-size"), "2.0");
  EXPECT_EQ(def("sky-view-factors", "surfgrid-version"), "5");
  // Defaults that are strings keep their JSON quotes in the stored text.
  EXPECT_EQ(def("sky-view-factors", "terrain-alignment"), "\"auto-align\"");
  EXPECT_EQ(def("daylight-factor", "room_reflectances"), "{\"floor\":0.2,\"walls\":0.5,\"ceiling\":0.7}");
  EXPECT_EQ(def("thermal-comfort-index", "fast"), "true");
  // The same key, fast, has a default in one model and none in another.
  EXPECT_EQ(def("direct-sun-hours", "fast"), std::nullopt);
  EXPECT_EQ(def("sky-view-factors", "latitude"), std::nullopt);
}

TEST(FieldRegistry, ModelFieldsLookup) {
  struct Case {
    std::string_view name;
    std::ptrdiff_t fields;  // -1: no entry
  };
  // The negative cases show the lookup is exact. There is no case folding, no trimming and no
  // prefix match, and a trailing NUL makes an 11-byte key that is not found.
  const Case cases[] = {
      {"sky-view-factors", 19}, {"direct-sun-hours", 23}, {"daylight-availability", 23},
      {"solar-radiation", 22},  {"thermal-comfort-index", 42}, {"thermal-comfort-statistics", 44},
      {"daylight-factor", 25},  {"energy-balance", 19},      {"wind-speed", 6},
      {"pedestrian-wind-comfort", 8},
      {"Wind-speed", -1},       {"WIND-SPEED", -1},          {"", -1},
      {"wind-speed ", -1},      {"wind", -1},                {std::string_view("wind-speed\0", 11), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* entry = model_fields(c.name);
    if (c.fields < 0) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->wire_name, c.name);
    std::ptrdiff_t n = 0;
    // The expected count is the sum of all block sizes, across block boundaries.
    for (const auto& block : entry->blocks) n += static_cast<std::ptrdiff_t>(block.size());
    EXPECT_EQ(n, c.fields);
  }
}

// One key can carry different hash classes in different models, so a hash class is only meaningful
// per model.
TEST(FieldRegistry, SameKeyDiffersByModel) {
  auto hash = [](std::string_view model, std::string_view key) {
    for (const auto& block : model_fields(model)->blocks)
      for (const auto& record : block)
        if (record.key == key) return record.hash;
    ADD_FAILURE() << model << " " << key;
    return HashClass::Value;
  };
  EXPECT_EQ(hash("sky-view-factors", "latitude"), HashClass::Exclude);
  EXPECT_EQ(hash("pedestrian-wind-comfort", "latitude"), HashClass::Exclude);
  EXPECT_EQ(hash("solar-radiation", "latitude"), HashClass::Value);
  EXPECT_EQ(hash("daylight-availability", "fast"), HashClass::Exclude);
  EXPECT_EQ(hash("thermal-comfort-statistics", "fast"), HashClass::Value);
  EXPECT_EQ(hash("solar-radiation", "sensor-points"), HashClass::Group);
  EXPECT_EQ(hash("daylight-factor", "sensor-points"), HashClass::Value);
}

TEST(FieldRegistry, DocumentIsCompactAsciiWithOneLineFeed) {
  std::string_view text = ql_schemas::field_registry::registry_document();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Tracks JSON string boundaries. A backslash marks the next byte as escaped, so an escaped quote
  // does not end the string, and only whitespace outside strings is refused.
  bool in_string = false, escaped = false;
  // i + 1 < size leaves out the last byte, already checked to be the single trailing line feed.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    ASSERT_LT(c, 0x80u) << "non-ASCII at " << i;
    ASSERT_NE(c, '\n');
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else {
      ASSERT_FALSE(c == ' ' || c == '\t' || c == '\r') << "whitespace at " << i;
    }
  }
}

// find_group matches only the exact group name: differing case, an empty name, another field name
// and a longer name are all not found.
TEST(GeometryGroups, LookupIsExact) {
  namespace gg = ql_schemas::geometry_groups;
  struct Case {
    std::string_view name;
    bool found;
  };
  const Case cases[] = {{"geometries", true},        {"vegetation", true}, {"ground-materials", true},
                        {"Geometries", false},       {"", false},          {"sensor-points", false},
                        {"vegetation-instance", false}};
  for (const auto& c : cases) EXPECT_EQ(gg::find_group(c.name) != nullptr, c.found) << c.name;
  EXPECT_EQ(gg::find_group("vegetation")->hashed, gg::HashKind::None);
  EXPECT_TRUE(gg::find_group("vegetation")->referenceable);
  // per_id summed over all groups must come to 3.
  std::size_t per_id = 0;
  for (const auto& g : gg::GEOMETRY_GROUPS) per_id += g.per_id;
  EXPECT_EQ(per_id, 3u);
  // The numeric values of these enumerators are pinned, so reordering Shape or HashKind fails
  // here.
  EXPECT_EQ(static_cast<int>(gg::Shape::MaterialsObject), 3);
  EXPECT_EQ(static_cast<int>(gg::HashKind::None), 3);
}

}  // namespace
