"""merge_and_clean_tile_layers on 400 per-tile ground-material documents (~28 MB), two figures:

1. Against its Python peer on the same text: json.loads, the dedup merge keyed by
   json.dumps(geometry, sort_keys=True) per layer, json.dumps (the peer merges only; the module
   also cleans the merged layers against the area). Interleaved A B B A (benchlib.compare).
2. Its scaling: the same call with all cores against the call on one thread. Two live child
   processes, one pinned to one CPU until its pool is made (so the pool has one thread, then free
   to run on any CPU), one with all; timed in turn A B B A, every output's sha256 checked equal.
   Target >= 0.5 x cores.

Outputs checked before timing: the merged layers the module cleans are the peer's merge
(merge_tile_layers equals it byte for byte), and the fused call equals ground_clean_v3 of that
merge. Medians with min and max; the load average beside them. Run it once as is and once with
MIMALLOC_PURGE_DELAY set.
"""
import json
import os
import subprocess
import sys

from benchlib import Stats, compare
import quenlor_core as qc
from tile_layer_merge import make_tiles, python_merge

LAT, LON, DIST = 47.3 + 0.05, 8.5 + 0.07, 9000.0
ROUNDS = 5


# A worker process: its CPUs set before the module is imported and its first call made (so the
# pool sizes itself to them), then one timed call per line read; each reply is the seconds and the
# sha256 of the bytes. The pool keeps the size it took, so a one-thread worker is then let run on
# any CPU, like the all-core one: a CPU busy with other work does not slow one side alone.
WORKER = """
import hashlib, os, sys, time
every = os.sched_getaffinity(0)
os.sched_setaffinity(0, sorted(every)[:int(sys.argv[2])])
import benchlib, quenlor_core as qc
text = open(sys.argv[1]).read()
digest = hashlib.sha256(qc.merge_and_clean_tile_layers(text, %r, %r, %r)).hexdigest()
one = int(sys.argv[2]) == 1
if one:
    os.sched_setaffinity(0, every)
print(digest, flush=True)
for _ in sys.stdin:
    c, t = time.process_time(), time.perf_counter()
    out = qc.merge_and_clean_tile_layers(text, %r, %r, %r)
    dt, dc = time.perf_counter() - t, time.process_time() - c
    assert not one or len(os.listdir("/proc/self/task")) == 1, "the one-core pool started threads"
    print(dt, dc, hashlib.sha256(out).hexdigest(), flush=True)
""" % ((LAT, LON, DIST) * 2)


class Worker:
    """A process confined to `cores` CPUs that times the call on request."""

    def __init__(self, text_path, cores):
        self.cores = cores
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER, text_path, str(cores)],
                                     cwd=os.path.dirname(os.path.abspath(__file__)), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.digest = self.proc.stdout.readline().strip()  # the warm call: pool start, first faults
        self.times, self.cpu = [], []  # wall and CPU (all threads, user + system) seconds per call

    def once(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        seconds, cpu, digest = self.proc.stdout.readline().split()
        assert digest == self.digest, f"{self.cores}-core output changed between calls"
        self.times.append(float(seconds))
        self.cpu.append(float(cpu))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def scaling(text_path, cores, rounds):
    """One core against `cores`, in two live processes timed in turn (A B B A ...), the outputs of
    both checked equal. Returns the Stats of each."""
    one, many = Worker(text_path, 1), Worker(text_path, cores)
    try:
        assert one.digest == many.digest, "one-core and all-core outputs differ"
        for r in range(rounds):
            pair = (one, many) if r % 2 == 0 else (many, one)
            for w in pair:
                w.once()
    finally:
        one.close()
        many.close()
    return Stats(one.times), Stats(many.times), one.digest, Stats(one.cpu), Stats(many.cpu)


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
        load = os.getloadavg()[0]
        one, many, one_digest, one_cpu, many_cpu = scaling(path, cores, 2 * ROUNDS)
    finally:
        os.remove(path)
    print(f"  output sha256 {one_digest}")
    print(f"  scaling, interleaved, outputs equal: one core {one.text()}, {cores} cores {many.text()} -> "
          f"{one.median / many.median:.2f}x (target >= {0.5 * cores:.1f}x), load average {load:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after")
    # CPU time is not stretched by other work on the machine as wall time is: the all-core call's
    # CPU over its wall is the threads it kept busy, and over the one-core CPU the work it added.
    print(f"  CPU per call: one core {one_cpu.text()}, {cores} cores {many_cpu.text()} "
          f"({many_cpu.median / many.median:.1f} threads busy on average, "
          f"{many_cpu.median / one_cpu.median:.2f}x the one-core work)")


if __name__ == "__main__":
    main()
