#!/bin/sh
# Builds every libFuzzer target of this folder (tests/fuzz/*_fuzz.cpp) with clang's libFuzzer,
# AddressSanitizer and UBSan, outside the CMake build, and runs each for a while over a seed
# corpus made from the test fixtures:
#
#   tests/fuzz/run_all.sh [seconds per target] [work dir] [target ...]
#
# The kernel sources are compiled once into a library that every target links. A new decoder
# adds its target file here (and, where it helps, seeds under seeds/<target>/); nothing else.
# Findings land in <work dir>/<target>/ as crash-* files; the exit status is non-zero if any
# target found one.
set -eu
SECONDS_TO_RUN=${1:-60}
WORK=${2:-/tmp/ql_fuzz}
[ $# -gt 2 ] && shift 2 || set --
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CXX=${CXX:-$(command -v clang++-16 || command -v clang++)}
JOBS=${JOBS:-4}
mkdir -p "$WORK/obj"

# libstdc++ 12 enables std::expected only for compilers announcing C++20 concepts in full.
FLAGS="-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined \
 -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -I$ROOT/src"
# The map-data table schemas compile into reading code that the kernel includes.
mkdir -p "$WORK/generated/ql_geodata/fgb"
flatc --cpp --scoped-enums -o "$WORK/generated/ql_geodata/fgb" \
  "$ROOT/src/ql_geodata/fgb/header.fbs" "$ROOT/src/ql_geodata/fgb/feature.fbs"
FLAGS="$FLAGS -I$WORK/generated"
export CXX FLAGS WORK ROOT
# An object is rebuilt when its source or any header it included (its .d file) is newer, so a
# changed header never leaves a target linked against stale layouts.
find "$ROOT/src" -name '*.cpp' | xargs -P "$JOBS" -I{} sh -c '
  src={}; obj="$WORK/obj/$(echo "${src#$ROOT/}" | tr / _).o"
  stale=1
  if [ -e "$obj" ] && [ -e "$obj.d" ]; then
    stale=0
    for dep in $(sed -e "s/^[^:]*://" -e "s/\\\\$//" "$obj.d"); do
      if [ ! -e "$dep" ] || [ "$dep" -nt "$obj" ]; then stale=1; break; fi
    done
  fi
  if [ $stale = 1 ]; then $CXX $FLAGS -fsanitize=fuzzer-no-link -MMD -MF "$obj.d" -c "$src" -o "$obj"; fi'
rm -f "$WORK/libql_fuzz.a"
# Only the objects of sources that still exist: a removed or renamed source leaves no symbols behind.
find "$ROOT/src" -name '*.cpp' | while read -r src; do
  echo "$WORK/obj/$(echo "${src#$ROOT/}" | tr / _).o"
done | xargs ar qc "$WORK/libql_fuzz.a"
# The libraries the kernel links (CMakeLists.txt, ql_base), for every target alike.
LIBS="-lz -ldeflate -lcrypto -ltbb -lgeos_c -l:libpugixml.a"

# Seeds: every fixture file of the tests and the examples, the inline seeds of the JSON reader,
# and the target's own seeds when it has some.
seed_common() {
  seeds=$1
  mkdir -p "$seeds"
  i=0
  for f in "$ROOT"/examples/data/* "$ROOT"/tests/python/data/*; do
    [ -f "$f" ] && cp "$f" "$seeds/fixture$i" && i=$((i + 1))
  done
  for doc in '{"output": [[1, 2], [3, null]]}' '[["A", "S15"], [null, "E"]]' '{"values": [1e39, -0, 1e-400]}' \
             '{"a":"\u00e9\ud83d\ude00\n","b":[true,false,null,{}],"a":1}' '[1e400]' '{"values_bin": 1, "output": []}' \
             '123456789012345678901234567890' '"\ud800"' '[[1],[2,3]]' '{"output": ["a", 1, [], {}]}' \
             '{"output":[1],"output":[2],"output":[[1,2]],"values":null,"values":null}' \
             '{"data":[[1]],"matrix":[["x"]],"data":[[2]],"min-legend":1,"min-legend":"a"}' \
             '{"m":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]},"m":{"indices":[[0,1,2]]}}' \
             '{"m":{"coordinates_bin":"AAAAAAAAAAAAAAAA","indices_bin":"AAAAAAEAAAACAAAA","coordinates_bin_encoding":"raw"}}' \
             '[[0,1,2],[2,1,0]]' '[0,1,2,4294967296]' \
             '{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}' \
             '[{"id":"a","bbox":[0,0,1,1]},{"id":"a","bbox":[0,0,1,1]}]' \
             '{"sensor-layout-hash":"x","geometry-hashes":{"a":"b"},"synth-params":{"k":1.0},"surfaces":[]}' \
             '{"b":1.0,"a":[1,2.5,{"z":null,"y":"\u0001"}],"a":2}'; do
    printf "%s" "$doc" > "$seeds/seed$i"
    i=$((i + 1))
  done
}

if [ $# -eq 0 ]; then
  set -- $(cd "$ROOT/tests/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi
status=0
for target in "$@"; do
  dir="$WORK/$target"
  mkdir -p "$dir"
  if ! $CXX $FLAGS -fsanitize=fuzzer "$ROOT/tests/fuzz/$target.cpp" "$WORK/libql_fuzz.a" $LIBS -o "$dir/$target" \
       > "$dir/build.log" 2>&1; then
    status=1
    echo "== $target: BUILD FAILED, see $dir/build.log"
    continue
  fi
  seed_common "$dir/corpus"
  if [ -d "$ROOT/tests/fuzz/seeds/$target" ]; then cp "$ROOT/tests/fuzz/seeds/$target"/* "$dir/corpus/"; fi
  # Keys the decoders look for, so that repeated members are common in generated inputs.
  : > "$dir/keys.dict"
  for k in output values matrix data min-legend surfaces coordinates indices coordinates_bin indices_bin \
           coordinates_bin_encoding deflate raw type Polygon MultiPolygon coordinates bbox id geometry \
           sensor-layout-hash geometry-hashes synth-params features properties chunk overture_type class highway; do
    printf 'kw_%s="\\"%s\\":"\n' "$(echo "$k" | tr -c 'a-z_\n' '_')" "$k" >> "$dir/keys.dict"
  done
  echo "== $target: ${SECONDS_TO_RUN}s"
  if (cd "$dir" && ./"$target" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -dict=keys.dict corpus \
        > fuzz.log 2>&1); then
    grep -E "^Done" "$dir/fuzz.log" | tail -n 1 || tail -n 1 "$dir/fuzz.log"
  else
    status=1
    echo "   FOUND: see $dir/fuzz.log"
    tail -n 20 "$dir/fuzz.log"
  fi
done
exit $status
