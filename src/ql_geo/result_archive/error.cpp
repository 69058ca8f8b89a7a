#include "ql_geo/result_archive/error.hpp"

namespace ql_geo::result_archive {

std::string ResultArchiveError::message() const {
  switch (kind_) {
    case Kind::NotArchive: return "result content is not a ZIP or GZIP archive";
    case Kind::ZipMalformed: return "result ZIP archive is malformed: " + text_;
    case Kind::GzipMalformed: return "result GZIP archive is malformed: " + text_;
    case Kind::TooLarge: {
      // Appended rather than chained with `+`: on the chain, GCC 12 at -O3 follows the moved
      // string into its short-buffer branch with the whole text's length and reports a copy past
      // the object (-Warray-bounds), a branch that text of this length never takes.
      std::string text = "result archive expands past the ";
      text += std::to_string(kMaxContentBytes);
      text += "-byte limit";
      return text;
    }
    case Kind::NotUtf8: return "result archive is not valid UTF-8 JSON";
    case Kind::TooManyLabels:
      return "a tile carries " + std::to_string(count_) +
             " distinct category labels, more than the 255 a per-tile u8 ordinal can index (the same bound the "
             "strict-QLBF wire's dictionary already has)";
    case Kind::InvalidGrid: return "invalid JSON grid document: " + text_;
  }
  return {};
}

}  // namespace ql_geo::result_archive
