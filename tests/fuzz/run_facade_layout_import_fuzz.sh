#!/bin/sh
# Builds the facade layout import fuzz target with clang's libFuzzer, AddressSanitizer and UBSan,
# outside the CMake build, and runs it: run_facade_layout_import_fuzz.sh [seconds] [work dir].
set -eu
SECONDS_TO_RUN=${1:-120}
WORK=${2:-/tmp/facade_layout_import_fuzz}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CXX=${CXX:-$(command -v clang++-16 || command -v clang++)}
mkdir -p "$WORK/corpus"
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
  -I"$ROOT/src" \
  "$ROOT/tests/fuzz/facade_layout_import_fuzz.cpp" \
  "$ROOT"/src/ql_simprep/facade_layout_export/*.cpp "$ROOT"/src/ql_simprep/facade_layout/*.cpp \
  "$ROOT"/src/ql_base/deflate/*.cpp "$ROOT"/src/ql_base/debug_quote/quote.cpp "$ROOT"/src/ql_base/numtext/numtext.cpp \
  "$ROOT"/src/ql_base/digest/*.cpp "$ROOT"/src/ql_base/parallel/parallel.cpp \
  "$ROOT"/src/ql_geo/reanchor/*.cpp "$ROOT"/src/ql_geo/reanchor_error/*.cpp "$ROOT"/src/ql_base/json/*.cpp \
  -lz -ldeflate -lcrypto -ltbb -lmimalloc -o "$WORK/facade_layout_import_fuzz"
if [ -n "${SEEDS:-}" ]; then cp "$SEEDS"/* "$WORK/corpus/" 2>/dev/null || true; fi
printf '\001' > "$WORK/corpus/seed0"
cd "$WORK"
exec ./facade_layout_import_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -rss_limit_mb=1024 -malloc_limit_mb=512 corpus
