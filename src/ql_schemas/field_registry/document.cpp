/*
 * Builds the host-facing registry document from the source tables. build_document walks MODELS in
 * order, expands each model's block numbers into BLOCKS and writes every FieldDef through
 * push_field. Before writing, push_field swaps in the host-only attributes of a matching
 * Presentation. registry_document keeps the result in a function-local static, so the text is
 * built on the first call and every later call returns a view of the same string.
 */
#include "ql_schemas/field_registry/document.hpp"

#include <string>

#include "ql_schemas/field_registry/fields.hpp"

namespace ql_schemas::field_registry {
namespace {

using namespace source;

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Object: return "object";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Boolean: return "boolean";
    case Type::Integer: return "integer";
    case Type::Any: return "any";
  }
  return "any";
}

std::string_view item_type_name(ItemType t) {
  switch (t) {
    case ItemType::Number: return "number";
    case ItemType::Array: return "array";
    case ItemType::Any: return "any";
    case ItemType::None: break;
  }
  // None gives empty text, but push_field only asks for a name when the item type is not None.
  return {};
}

std::string_view hash_name(HashClass h) {
  switch (h) {
    case HashClass::Value: return "value";
    case HashClass::Exclude: return "exclude";
    case HashClass::Group: return "group";
  }
  return "value";
}

void push_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Leads with a comma, so it only serves members after the first; push_field writes "key" without
// it.
void push_key(std::string& out, std::string_view key) {
  out.push_back(',');
  push_string(out, key);
  out.push_back(':');
}

void push_messages(std::string& out, std::string_view key, std::span<const ValueMessage> items) {
  // An empty list writes nothing, not even its key.
  if (items.empty()) return;
  push_key(out, key);
  out.push_back('{');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    push_string(out, items[i].value);
    out.push_back(':');
    push_string(out, items[i].message);
  }
  out.push_back('}');
}

// A linear scan in which the first entry matching both the model wire name and the key wins.
const Presentation* presentation_for(std::string_view model, std::string_view key) {
  for (const auto& p : PRESENTATIONS)
    if (p.model == model && p.key == key) return &p;
  return nullptr;
}

void push_field(std::string& out, std::string_view model, const FieldDef& f) {
  auto enum_values = f.enum_values;
  auto rejected = f.rejected_values;
  auto deprecated = f.deprecated_values;
  auto doc = f.doc;
  // A match replaces all four host-only attributes, even with empty spans, so a presentation that
  // leaves enum_values empty also removes the shared field's enum for that model.
  if (const Presentation* p = presentation_for(model, f.key)) {
    enum_values = p->enum_values;
    rejected = p->rejected_values;
    deprecated = p->deprecated_values;
    doc = p->doc;
  }

  out += "{\"key\":";
  push_string(out, f.key);
  push_key(out, "type");
  push_string(out, type_name(f.type));
  if (!enum_values.empty()) {
    push_key(out, "enum");
    out.push_back('[');
    for (std::size_t i = 0; i < enum_values.size(); ++i) {
      if (i) out.push_back(',');
      push_string(out, enum_values[i]);
    }
    out.push_back(']');
  }
  push_messages(out, "rejectedValues", rejected);
  push_messages(out, "deprecatedValues", deprecated);
  if (!f.exclusive_minimum.empty()) {
    push_key(out, "exclusiveMinimum");
    // Bound texts are pasted unquoted, so grid-size's "0.0" appears as 0.0 and "5.0" keeps its
    // fraction.
    out += f.exclusive_minimum;
  }
  if (f.item_type != ItemType::None) {
    push_key(out, "itemType");
    push_string(out, item_type_name(f.item_type));
  }
  if (f.internal) {
    push_key(out, "internal");
    out += "true";
  }
  if (!f.minimum.empty()) {
    push_key(out, "minimum");
    out += f.minimum;
  }
  if (!f.maximum.empty()) {
    push_key(out, "maximum");
    out += f.maximum;
  }
  if (!f.group.empty()) {
    push_key(out, "group");
    push_string(out, f.group);
  }
  push_key(out, "doc");
  push_string(out, doc);
  push_key(out, "hash");
  push_string(out, hash_name(f.hash));
  push_key(out, "serverDefault");
  // serverDefault is always present: either the stored JSON text (a string default such as "auto"
  // keeps its quotes) or null when that text is empty.
  out += f.server_default.empty() ? std::string_view("null") : f.server_default;
  out.push_back('}');
}

std::string build_document() {
  std::string out;
  out.reserve(64 * 1024);
  out += "{\"registryVersion\":";
  out += std::to_string(REGISTRY_VERSION);
  out += ",\"models\":{";
  bool first_model = true;
  for (const auto& m : MODELS) {
    if (!first_model) out.push_back(',');
    first_model = false;
    push_string(out, m.wire_name);
    out += ":{\"requestType\":";
    push_string(out, m.request_type);
    out += ",\"fields\":[";
    bool first_field = true;
    for (auto number : m.blocks) {
      // Block numbers count from 1; block_numbers_valid in the source header has already rejected
      // any out of range at build time.
      for (const auto& f : BLOCKS[number - 1]) {
        if (!first_field) out.push_back(',');
        first_field = false;
        push_field(out, m.wire_name, f);
      }
    }
    out += "]}";
  }
  out += "}}\n";
  return out;
}

}  // namespace

std::string_view registry_document() {
  // The language guarantees a local static is initialised once even under concurrent first calls;
  // the returned view stays valid for the rest of the process.
  static const std::string document = build_document();
  return document;
}

}  // namespace ql_schemas::field_registry
