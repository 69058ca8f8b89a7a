#!/bin/sh
# Builds the JSON reader fuzz target with clang's libFuzzer, AddressSanitizer and UBSan, outside
# the CMake build, and runs it for a while: run_json_fuzz.sh [seconds] [work dir].
# The seed corpus is written fresh into the work dir; findings land there as crash-* files.
set -eu
SECONDS_TO_RUN=${1:-120}
WORK=${2:-/tmp/json_fuzz}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CXX=${CXX:-$(command -v clang++-16 || command -v clang++)}
mkdir -p "$WORK/corpus"
# libstdc++ 12 enables std::expected only for compilers announcing C++20 concepts in full.
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
  -I"$ROOT/src" \
  "$ROOT/tests/fuzz/json_reader_fuzz.cpp" \
  "$ROOT"/src/ql_base/json/pull.cpp "$ROOT"/src/ql_base/json/reader.cpp "$ROOT"/src/ql_base/json/typed.cpp \
  "$ROOT"/src/ql_base/debug_quote/quote.cpp "$ROOT"/src/ql_base/numtext/numtext.cpp \
  "$ROOT"/src/ql_geo/geo_error.cpp "$ROOT"/src/ql_geo/json_finite/json_finite.cpp \
  "$ROOT"/src/ql_geo/decode_grid/*.cpp "$ROOT"/src/ql_geo/decode_grid_document/*.cpp \
  "$ROOT"/src/ql_schemas/grid_results/*.cpp \
  -o "$WORK/json_reader_fuzz"
i=0
for doc in '{"output": [[1, 2], [3, null]]}' '[["A", "S15"], [null, "E"]]' '{"values": [1e39, -0, 1e-400]}' \
           '{"a":"\u00e9\ud83d\ude00\n","b":[true,false,null,{}],"a":1}' '[1e400]' '{"values_bin": 1, "output": []}' \
           '123456789012345678901234567890' '"\ud800"' '[[1],[2,3]]' '{"output": ["a", 1, [], {}]}'; do
  printf '%s' "$doc" > "$WORK/corpus/seed$i"
  i=$((i + 1))
done
cd "$WORK"
status=0
./json_reader_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=4096 corpus > fuzz.log 2>&1 || status=$?
tail -n 5 fuzz.log
exit $status
