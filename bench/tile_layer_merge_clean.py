"""merge_and_clean_tile_layers on 400 per-tile ground-material documents (~28 MB), two figures:

1. Against its Python peer on the same text: json.loads, the dedup merge keyed by
   json.dumps(geometry, sort_keys=True) per layer, json.dumps (the peer merges only; the module
   also cleans the merged layers against the area). Interleaved A B B A (benchlib.compare).
2. Its scaling: the same call with all cores against the call confined to one core (a child
   process pinned to one CPU before import, so the pool has one thread). Target >= 0.5 x cores.

Outputs checked before timing: the merged layers the module cleans are the peer's merge
(merge_tile_layers equals it byte for byte), and the fused call equals ground_clean_v3 of that
merge. Medians with min and max; the load average beside them. Run it once as is and once with
MIMALLOC_PURGE_DELAY set.
"""
import json
import os
import subprocess
import sys

from benchlib import compare
import quenlor_core as qc
from tile_layer_merge import make_tiles, python_merge

LAT, LON, DIST = 47.3 + 0.05, 8.5 + 0.07, 9000.0
ROUNDS = 5


def timed_in_child(text_path, cores):
    """Median seconds of the call in a fresh interpreter allowed `cores` CPUs."""
    code = (
        "import os, sys, statistics, time\n"
        f"os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cores}])\n"
        "import benchlib, quenlor_core as qc\n"
        f"text = open({text_path!r}).read()\n"
        f"qc.merge_and_clean_tile_layers(text, {LAT}, {LON}, {DIST})\n"
        "ts = []\n"
        f"for _ in range({ROUNDS}):\n"
        "    t = time.perf_counter()\n"
        f"    qc.merge_and_clean_tile_layers(text, {LAT}, {LON}, {DIST})\n"
        "    ts.append(time.perf_counter() - t)\n"
        "print(statistics.median(ts))\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(os.path.abspath(__file__)),
                         capture_output=True, text=True, check=True)
    return float(out.stdout)


def main():
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}")
    text = make_tiles(400, 40)
    merged = qc.merge_tile_layers(text)
    assert merged == python_merge(text), "outputs differ"
    fused = qc.merge_and_clean_tile_layers(text, LAT, LON, DIST)
    assert fused.decode() == qc.ground_clean_v3(merged, LAT, LON, DIST), "outputs differ"
    a, b = compare(lambda: qc.merge_and_clean_tile_layers(text, LAT, LON, DIST), lambda: python_merge(text),
                   rounds=ROUNDS)
    print(f"400 tiles, {len(text) / 1e6:.1f} MB, load average {os.getloadavg()[0]:.1f}")
    print(f"  json.loads + sort_keys dedup + json.dumps (merge only)  {b.text()}")
    print(f"  quenlor_core.merge_and_clean_tile_layers               {a.text()}  {b.median / a.median:5.2f}x")
    path = os.path.join("/tmp", f"ql_tiles_{os.getpid()}.json")
    with open(path, "w") as f:
        f.write(text)
    try:
        cores = len(os.sched_getaffinity(0))
        one = timed_in_child(path, 1)
        many = timed_in_child(path, cores)
    finally:
        os.remove(path)
    print(f"  scaling: one core {one * 1e3:.0f} ms, {cores} cores {many * 1e3:.0f} ms -> {one / many:.2f}x "
          f"(target >= {0.5 * cores:.1f}x), load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
