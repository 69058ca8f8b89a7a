#!/bin/sh
# Builds the surface JSON route fuzz target with clang's libFuzzer, AddressSanitizer and UBSan,
# outside the CMake build, and runs it: run_surface_json_fuzz.sh [seconds] [work dir].
set -eu
SECONDS_TO_RUN=${1:-120}
WORK=${2:-/tmp/surface_json_fuzz}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CXX=${CXX:-$(command -v clang++-16 || command -v clang++)}
mkdir -p "$WORK/corpus"
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
  -I"$ROOT/src" \
  "$ROOT/tests/fuzz/surface_json_fuzz.cpp" \
  "$ROOT"/src/ql_base/json/pull.cpp "$ROOT"/src/ql_base/json/reader.cpp "$ROOT"/src/ql_base/json/typed.cpp \
  "$ROOT"/src/ql_base/json/plain_writer.cpp \
  "$ROOT"/src/ql_base/debug_quote/quote.cpp "$ROOT"/src/ql_base/numtext/numtext.cpp \
  "$ROOT"/src/ql_geo/binary_frame/types.cpp "$ROOT"/src/ql_geo/binary_result/error.cpp \
  "$ROOT"/src/ql_geo/result_archive/error.cpp \
  "$ROOT"/src/ql_geo/surface_values/*.cpp "$ROOT"/src/ql_geo/surface_archive/surface_archive.cpp \
  "$ROOT"/src/ql_geo/surface_archive_entry/*.cpp "$ROOT"/src/ql_geo/surface_archive_check/*.cpp \
  "$ROOT"/src/ql_geo/surface_archive_layout/*.cpp "$ROOT"/src/ql_geo/surface_archive_json/*.cpp \
  -o "$WORK/surface_json_fuzz"
E='{"origin":[0,0,0],"u-axis":[1,0,0],"v-axis":[0,1,0],"grid-size":0.5,"nu":2,"nv":1,"area":1,"mean":2,"peak":3'
printf '%s' "{\"surfaces\":{\"a\":$E,\"values\":[1,null],\"cell-area\":[0.1,2],\"cell-tris\":[[0,0,0,1,0,0,0,1,0],null],\"x\":{}}},\"k\":[1]}" > "$WORK/corpus/seed1"
printf '%s' "{\"surfaces\":{\"a\":$E,\"values\":[1,2]},\"b\":1,\"a\":$E,\"values\":[3,4]}},\"surfaces\":{}}" > "$WORK/corpus/seed2"
printf '%s' '{"values_bin":1,"surfaces":[]}' > "$WORK/corpus/seed3"
cd "$WORK"
exec ./surface_json_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=4096 corpus
