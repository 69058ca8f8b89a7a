// The map-data file index: a release's manifest of files with their boxes, read strictly (any
// record that breaks the rules fails the call), and the files whose boxes meet an area.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql_geodata::index {

struct IndexFile {
  std::string url;
  std::string key;
  std::array<double, 4> bbox{};  // min lon, min lat, max lon, max lat
  std::optional<std::uint64_t> num_rows;
  std::optional<std::uint32_t> num_row_groups;
};

struct IndexManifest {
  std::string release;
  std::optional<std::string> collection;
  std::vector<IndexFile> files;
};

// The manifest read from text (object or positional records, other members skipped, a member
// given twice refused), or "invalid index JSON: {reader message}".
std::expected<IndexManifest, std::string> read_manifest(std::string_view text);

// The URLs of the files that meet the AOI box (closed bounds), in manifest order: the UTF-8
// fault of a byte document first (`check_utf8`), then the manifest, then a reversed box.
std::expected<std::vector<std::string>, std::string> select_files(std::string_view document, bool check_utf8,
                                                                  double west, double south, double east,
                                                                  double north);

}  // namespace ql_geodata::index
