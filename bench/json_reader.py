"""The JSON reader against Python's json on the same bytes.

Writes the two documents of the reader's benchmark (a ~100 MB `{id: mesh}` map and a 512x512
grid response) into a directory, times json.loads on them and decode_grid_response against
json.loads of the same grid text, then runs the kernel benchmark (build-bench/bench/
bench_json_reader, or the path in QL_JSON_BENCH) on the same files, where the value tree, the
pull reader and simdjson's DOM parse are timed.

    /usr/bin/python3 bench/json_reader.py [--docs DIR] [--mb 100]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(ROOT, "build", "python"))
import quenlor_core as qc  # noqa: E402
import benchlib  # noqa: E402
from benchlib import best, compare  # noqa: E402



def mesh_map(target_bytes):
    rng = random.Random(7)
    parts, size, i = [], 2, 0
    while size < target_bytes:
        coords = ",".join("%.6f" % rng.uniform(-500.0, 500.0) for _ in range(600))
        indices = ",".join(str(rng.randrange(200)) for _ in range(600))
        part = '"building-%d":{"coordinates":[%s],"indices":[%s]}' % (i, coords, indices)
        parts.append(part)
        size += len(part) + 1
        i += 1
    return ("{" + ",".join(parts) + "}").encode()


def grid(n=512):
    rng = random.Random(11)
    rows = ("[" + ",".join("%.4f" % rng.uniform(0.0, 40.0) for _ in range(n)) + "]" for _ in range(n))
    return ('{"output":[' + ",".join(rows) + "]}").encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", default=os.path.join(tempfile.gettempdir(), "ql_json_bench"))
    ap.add_argument("--mb", type=float, default=100)
    args = ap.parse_args()
    os.makedirs(args.docs, exist_ok=True)
    paths = {"mesh_map": os.path.join(args.docs, "mesh_map.json"), "grid_512": os.path.join(args.docs, "grid_512.json")}
    if not os.path.exists(paths["mesh_map"]) or os.path.getsize(paths["mesh_map"]) < args.mb * 0.9e6:
        with open(paths["mesh_map"], "wb") as f:
            f.write(mesh_map(int(args.mb * 1e6)))
    if not os.path.exists(paths["grid_512"]):
        with open(paths["grid_512"], "wb") as f:
            f.write(grid())
    docs = {k: open(p, "rb").read() for k, p in paths.items()}

    print("document            bytes        json.loads")
    for name, data in docs.items():
        t = best(lambda: json.loads(data), repeat=3 if len(data) > 1e7 else 10)
        print("%-15s %12d   %8.1f ms  %7.1f MB/s" % (name, len(data), t * 1e3, len(data) / t / 1e6))

    text = docs["grid_512"].decode()
    a, b = compare(lambda: qc.decode_grid_response(text), lambda: json.loads(text), rounds=21)
    t_decode, t_loads = a.median, b.median
    t_route = best(lambda: qc.decode_grid_document(docs["grid_512"]), repeat=20)
    print("grid 512x512: json.loads %.2f ms, decode_grid_response %.2f ms (%.1fx), decode_grid_document %.2f ms"
          % (t_loads * 1e3, t_decode * 1e3, t_loads / t_decode, t_route * 1e3))
    # A key given again and again: the work stays linear in the text.
    repeated = "{" + '"output":[1],' * 64000 + '"output":[[1,2]]}'
    a, b = compare(lambda: qc.decode_grid_response(repeated), lambda: json.loads(repeated), rounds=11)
    t_decode, t_loads = a.median, b.median
    print("64 000 repeated arms (%d bytes): json.loads %.2f ms, decode_grid_response %.2f ms (%.1fx)"
          % (len(repeated), t_loads * 1e3, t_decode * 1e3, t_loads / t_decode))

    exe = os.environ.get("QL_JSON_BENCH") or benchlib.cxx_bench("json_reader")
    if os.path.exists(exe):
        env = dict(os.environ, QL_BENCH_DOCS=args.docs)
        subprocess.run([exe, "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"], env=env, check=True)
    else:
        print("(kernel benchmark not built: %s)" % exe)


if __name__ == "__main__":
    main()
