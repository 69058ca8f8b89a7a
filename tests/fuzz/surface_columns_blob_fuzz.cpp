// surface_columns_from_bytes on hostile input: any bytes end in columns or a message, never a
// crash. Columns that were read and are written again must read back: the writer only produces
// blobs the reader accepts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ql_simprep/surface_columns_blob/surface_columns_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace blob = ql_simprep::surface_columns_blob;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto read = blob::columns_from_bytes(input);
  if (!read) return 0;
  const std::optional<std::string_view> key =
      read->layout_key ? std::optional<std::string_view>(*read->layout_key) : std::nullopt;
  auto written = blob::columns_to_bytes(read->columns, key);
  if (!written) return 0;
  const std::string_view again(reinterpret_cast<const char*>(written->data()), written->size());
  if (!blob::columns_from_bytes(again)) __builtin_trap();
  return 0;
}
