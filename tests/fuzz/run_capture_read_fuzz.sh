#!/bin/sh
# Builds the capture read fuzz target with clang's libFuzzer, AddressSanitizer and UBSan,
# outside the CMake build, and runs it: run_capture_read_fuzz.sh [seconds] [work dir].
set -eu
SECONDS_TO_RUN=${1:-120}
WORK=${2:-/tmp/capture_read_fuzz}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CXX=${CXX:-$(command -v clang++-16 || command -v clang++)}
mkdir -p "$WORK/corpus"
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
  -I"$ROOT/src" \
  "$ROOT/tests/fuzz/capture_read_fuzz.cpp" \
  "$ROOT"/src/ql_base/json/*.cpp "$ROOT"/src/ql_base/debug_quote/quote.cpp "$ROOT"/src/ql_base/numtext/numtext.cpp \
  "$ROOT"/src/ql_base/base64/base64.cpp \
  "$ROOT"/src/ql_geo/mesh_wire/*.cpp "$ROOT"/src/ql_geo/geo_error.cpp "$ROOT"/src/ql_geo/packing/*.cpp \
  "$ROOT"/src/ql_geo/bin_encoding/*.cpp "$ROOT"/src/ql_geo/wire_index/*.cpp "$ROOT"/src/ql_base/deflate/*.cpp \
  "$ROOT"/src/ql_simprep/surface_capture/*.cpp "$ROOT"/src/ql_simprep/surface_capture_read/*.cpp \
  -lz -ldeflate -o "$WORK/capture_read_fuzz"
printf '%s' '{"v":1,"geometries":{"b":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[[0,1,2]]},"c":{"coordinates_bin":"AAAA","indices_bin":"AAAA"}},"ground-geometry":{"t":{"coordinates":[0,0,0],"indices":[]}},"terrain-alignment":"auto-align"}' > "$WORK/corpus/seed1"
printf '%s' '{"ground-geometry":{"a":1},"v":1,"geometries":{},"ground-geometry":null,"x":[1e400]}' > "$WORK/corpus/seed2"
printf '%s' '[{"v":1}]' > "$WORK/corpus/seed3"
cd "$WORK"
exec ./capture_read_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=4096 corpus
