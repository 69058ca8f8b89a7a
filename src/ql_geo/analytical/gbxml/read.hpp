// gbXML file bytes into the analytical building model. Only three things refuse a file: bytes
// that are not text, text that is not well-formed XML, and XML that is not a gbXML document;
// every other defect is counted in the model's warnings.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ql_schemas/analytical/model.hpp"

namespace ql_geo::analytical::gbxml {

struct ReadError {
  enum class Kind { NotText, NotXml, NotGbxml } kind;
  std::string detail;  // the XML reader's description, or the reason the document is not gbXML
  std::string message() const;
};

std::expected<ql_schemas::analytical::AnalyticalModel, ReadError> read(std::string_view bytes);

// read, then the model's JSON text.
std::expected<std::string, ReadError> read_to_json(std::string_view bytes);

}  // namespace ql_geo::analytical::gbxml
