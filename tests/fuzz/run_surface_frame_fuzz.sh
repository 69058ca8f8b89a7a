#!/bin/sh
# Builds the surface frame validator fuzz target with clang's libFuzzer, AddressSanitizer and
# UBSan, outside the CMake build, and runs it: run_surface_frame_fuzz.sh [seconds] [work dir].
set -eu
SECONDS_TO_RUN=${1:-120}
WORK=${2:-/tmp/surface_frame_fuzz}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CXX=${CXX:-$(command -v clang++-16 || command -v clang++)}
mkdir -p "$WORK/corpus"
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
  -I"$ROOT/src" \
  "$ROOT/tests/fuzz/surface_frame_fuzz.cpp" \
  "$ROOT"/src/ql_base/json/pull.cpp "$ROOT"/src/ql_base/json/reader.cpp "$ROOT"/src/ql_base/json/typed.cpp \
  "$ROOT"/src/ql_base/json/plain_writer.cpp \
  "$ROOT"/src/ql_base/debug_quote/quote.cpp "$ROOT"/src/ql_base/numtext/numtext.cpp \
  "$ROOT"/src/ql_geo/binary_frame/*.cpp "$ROOT"/src/ql_geo/binary_frame/canonical/*.cpp \
  "$ROOT"/src/ql_geo/binary_result/error.cpp "$ROOT"/src/ql_geo/binary_result/surface*.cpp \
  "$ROOT"/src/ql_geo/result_archive/error.cpp "$ROOT"/src/ql_geo/surface_values/*.cpp \
  "$ROOT"/src/ql_geo/surface_archive/surface_archive.cpp "$ROOT"/src/ql_geo/surface_archive_entry/*.cpp \
  "$ROOT"/src/ql_geo/surface_archive_check/*.cpp "$ROOT"/src/ql_geo/surface_archive_qlbf/*.cpp \
  -o "$WORK/surface_frame_fuzz"
printf '\001' > "$WORK/corpus/seed1"
printf '\003' > "$WORK/corpus/seed2"
cd "$WORK"
exec ./surface_frame_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=4096 corpus
