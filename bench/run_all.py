"""One table of the module's calls beside the strongest Python peer on the same input.

    /usr/bin/python3 bench/run_all.py [--sizes 1,20,100] [--rounds 7] [--only NAME[,NAME]] [--topics]

Every row builds its input once, checks that the module and the peer give the same result, then
times both interleaved (A B B A ...) and reports the median with the minimum and maximum. Where
the input has a size it is run at about 1, 20 and 100 MB. The whole table is run twice, each time
in a fresh interpreter: with the module's import-time allocator setting (freed memory returned to
the system at once) and with MIMALLOC_PURGE_DELAY present (freed memory kept a while), so that
what page faults cost and what the code costs are seen apart. Targets hold at the default.
Ratio = peer time / module time: above 1 the module is faster.
"""
import argparse
import base64
import io
import json
import math
import os
import random
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchlib import compare  # noqa: E402

import numpy as np  # noqa: E402

import quenlor_core as qc  # noqa: E402

MB = 1_000_000


# ---- inputs ----

def mesh_lists(size):
    """A mesh as Python lists whose two wire blobs take about `size` bytes of text."""
    nv = max(3, size // 48)
    rng = np.random.default_rng(1)
    coords = rng.uniform(-1000, 1000, 3 * nv).tolist()
    indices = rng.integers(0, nv, 6 * nv).tolist()
    return coords, indices, nv


def grid_text(size):
    n = max(2, int(math.sqrt(size / 9)))
    rng = np.random.default_rng(11)
    rows = np.round(rng.uniform(-5, 45, (n, n)), 4).tolist()
    return json.dumps({"output": rows, "min-legend": -5, "max-legend": 45}), n


# ---- rows: each returns (input text, ours, peer) with the outputs checked equal ----

def row_pack_mesh(size):
    coords, indices, nv = mesh_lists(size)

    def peer():
        c = np.asarray(coords, dtype=np.float64)
        i = np.asarray(indices, dtype=np.int64)
        if len(c) % 3 or len(i) % 3 or not np.isfinite(c).all() or (i < 0).any() or (i >= len(c) // 3).any():
            raise ValueError("malformed")
        f = c.astype(np.float32)
        if not (np.abs(f) < 1e5).all() or (i >= 2**31).any():
            return {"not_representable": ""}
        return {"coordinates_bin": base64.b64encode(f.tobytes()).decode(),
                "indices_bin": base64.b64encode(i.astype("<i4").tobytes()).decode()}

    ours = lambda: qc.pack_mesh(coords, indices)  # noqa: E731
    assert ours() == peer()
    wire = sum(len(v) for v in ours().values())
    return f"{wire / MB:.0f} MB wire", ours, peer, "numpy + b64encode", 3


def row_canonical(size):
    sys.path.insert(0, HERE)
    from canonical_metadata import make_document
    text = json.dumps(make_document(size))
    limit = 2**32 - 1
    ours = lambda: qc.canonical_metadata_json(text, max_bytes=limit, max_depth=64)  # noqa: E731
    peer = lambda: json.dumps(json.loads(text), sort_keys=True, separators=(",", ":")).encode()  # noqa: E731
    assert json.loads(ours()) == json.loads(peer())
    return f"{len(text) / MB:.0f} MB str", ours, peer, "json.loads + json.dumps(sort_keys)", 3


def row_validate_indices(size):
    # The index array of a triangulated grid sheet (how meshes name their vertices: each several
    # times, near where it was named before), about `size` bytes of text.
    w = 1000
    quads = max(1, size // 50)
    a = np.arange(quads) // (w - 1) * w + np.arange(quads) % (w - 1)
    tri = np.stack([a, a + 1, a + w + 1, a, a + w + 1, a + w], 1).ravel()
    nv = int(tri.max()) + 1
    text = json.dumps(tri.tolist())

    def peer():
        values = json.loads(text)
        if not isinstance(values, list) or len(values) % 3:
            raise ValueError("malformed")
        for v in values:
            if type(v) is not int or v < 0 or v >= nv:
                raise ValueError("bad index")
        return values

    ours = lambda: qc.validate_mesh_indices(text, nv)  # noqa: E731
    assert ours() == peer()
    return f"{len(text) / MB:.0f} MB str", ours, peer, "json.loads + Python check", 5


def row_result_archive(size):
    text, n = grid_text(size)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr("grid.json", text)
    archive = buf.getvalue()
    ours = lambda: qc.decode_result_archive(archive)  # noqa: E731
    peer = lambda: json.loads(zipfile.ZipFile(io.BytesIO(archive)).read("grid.json"))  # noqa: E731
    assert np.array_equal(np.frombuffer(ours()["data"], "<f8"), np.asarray(peer()["output"]).ravel())
    return f"{n}x{n} grid, {len(text) / MB:.0f} MB JSON in ZIP", ours, peer, "zipfile + json.loads", 3


def row_grid_response(size):
    text, n = grid_text(size)
    ours = lambda: qc.decode_grid_response(text)  # noqa: E731
    peer = lambda: json.loads(text)  # noqa: E731
    got = np.frombuffer(ours()["data"], "<f4")
    assert np.array_equal(got, np.asarray(peer()["output"], dtype=np.float32).ravel())
    return f"{n}x{n} grid, {len(text) / MB:.0f} MB str", ours, peer, "json.loads", 5


def _reanchor_pair(text):
    from reanchor import FRAMES, python_reanchor
    ours = lambda: qc.frame_reanchor(text, *FRAMES)  # noqa: E731
    peer = lambda: python_reanchor(text, *FRAMES)  # noqa: E731
    assert json.loads(ours()) == json.loads(peer())
    return ours, peer


def row_reanchor(size):
    from reanchor import make_document
    text = make_document(size)
    ours, peer = _reanchor_pair(text)
    return f"{len(text) / MB:.0f} MB of meshes", ours, peer, "json.loads + affine + json.dumps", 3


def row_reanchor_one_mesh(_):
    rng = random.Random(9)
    nv = 800_000
    coords = [round(rng.uniform(-2000, 2000), 3) for _ in range(3 * nv)]
    indices = [rng.randrange(nv) for _ in range(3 * nv)]
    text = json.dumps({"m": {"coordinates": coords, "indices": indices}}, separators=(",", ":")).encode()
    ours, peer = _reanchor_pair(text)
    return f"one mesh, {3 * nv / 1e6:.1f} M coords", ours, peer, "json.loads + affine + json.dumps", 3


def row_reanchor_small(_):
    rng = random.Random(10)
    coords = [round(rng.uniform(-200, 200), 3) for _ in range(300)]
    text = json.dumps({"m": {"coordinates": coords, "indices": list(range(300 // 3 // 3 * 3))}}).encode()
    ours, peer = _reanchor_pair(text)
    return "300 coordinates", ours, peer, "json.loads + affine + json.dumps", None


def row_clean_meshes(count):
    from mesh_clean import make_batch
    c, v, i, f, _ = make_batch(count)
    vo = np.frombuffer(v, "<u4")
    fo = np.frombuffer(f, "<u4")
    parts = [(c[12 * vo[e]:12 * vo[e + 1]], i[12 * fo[e]:12 * fo[e + 1]]) for e in range(count)]
    ours = lambda: qc.clean_meshes(c, v, i, f)  # noqa: E731
    peer = lambda: [qc.clean_mesh(pc, pi) for pc, pi in parts]  # noqa: E731
    a, b = ours(), peer()
    assert a[0] == b"".join(x[0] for x in b) and a[2] == b"".join(x[1] for x in b)
    cores = len(os.sched_getaffinity(0))
    return f"{count} buildings, {cores} cores", ours, peer, "loop of clean_mesh (one core)", 0.6 * cores


def row_unpack(size):
    n = size // 4
    text = base64.b64encode(np.random.default_rng(4).uniform(-1e4, 1e4, n).astype("<f4").tobytes()).decode()
    ours = lambda: qc.unpack_coordinates(text)  # noqa: E731
    peer = lambda: np.frombuffer(base64.b64decode(text), "<f4").tolist()  # noqa: E731
    assert ours() == peer()
    return f"{size / MB:.0f} MB of f32", ours, peer, "numpy.frombuffer(b64decode).tolist()", 1


SIZED = [
    ("pack_mesh", row_pack_mesh),
    ("canonical_metadata_json", row_canonical),
    ("validate_mesh_indices", row_validate_indices),
    ("decode_result_archive", row_result_archive),
    ("decode_grid_response", row_grid_response),
    ("frame_reanchor", row_reanchor),
    ("unpack_coordinates", row_unpack),
]
FIXED = [
    ("frame_reanchor", row_reanchor_one_mesh, 0),
    ("frame_reanchor (small)", row_reanchor_small, 0),
    ("clean_meshes", row_clean_meshes, 4000),
    ("clean_meshes", row_clean_meshes, 20000),
]


_PEAK_SCRIPT = r"""
import sys
sys.path[:0] = %r
import quenlor_core as qc
def peak():  # VmHWM: this process's own peak (ru_maxrss carries the parent's across exec)
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
text = "AAAA" * (%d // 4)
before = peak()
qc.packed_index_count(text)
print((peak() - before) / len(text))
"""


def packed_index_count_copies():
    """Copies of a 100 MiB text that packed_index_count holds at its peak (in a child)."""
    script = _PEAK_SCRIPT % (sys.path, 100 << 20)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return float(out.stdout)


def child(args):
    rows = []
    only = set(args.only.split(",")) if args.only else None
    sizes = [int(float(s) * MB) for s in args.sizes.split(",")]
    work = [(name, fn, s) for name, fn in SIZED for s in sizes] + FIXED
    for name, fn, size in work:
        if only and name not in only:
            continue
        what, ours, peer, peer_name, target = fn(size)
        inner = 200 if "small" in name else 1
        rounds = args.rounds if size < 50 * MB else max(3, args.rounds // 2)
        a, b = compare(ours, peer, rounds=rounds, inner=inner)
        rows.append({"call": name, "input": what, "ours": a.text(), "peer": b.text(), "peer_name": peer_name,
                     "ratio": b.median / a.median, "ours_s": a.median, "target": target})
        del ours, peer
    if not only or "packed_index_count" in only:
        rows.append({"call": "packed_index_count", "input": "100 MiB str", "ours": "", "peer": "",
                     "peer_name": "copies of the text at the peak", "ratio": packed_index_count_copies(),
                     "ours_s": 0, "target": "<= 1 copy"})
    print(json.dumps(rows))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", default="1,20,100")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--only", default="")
    p.add_argument("--child", action="store_true")
    p.add_argument("--topics", action="store_true",
                   help="after the table, run the topic scripts of the map, interior and grid calls")
    args = p.parse_args()
    if args.child:
        child(args)
        return
    runs = {}
    for mode in ("default", "purge delay"):
        env = dict(os.environ)
        env.pop("MIMALLOC_PURGE_DELAY", None)
        if mode == "purge delay":
            env["MIMALLOC_PURGE_DELAY"] = "10"
        cmd = [sys.executable, __file__, "--child", "--sizes", args.sizes, "--rounds", str(args.rounds)]
        if args.only:
            cmd += ["--only", args.only]
        out = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(out.stderr)
        runs[mode] = json.loads(out.stdout.splitlines()[-1])
    print(f"{'call':<24} {'input':<34} {'module median (min-max)':<28} {'peer median (min-max)':<28} "
          f"{'ratio':>6} {'ratio*':>7}  {'target':<8} peer")
    for r, d in zip(runs["default"], runs["purge delay"]):
        if r["call"] == "packed_index_count":
            print(f"{r['call']:<24} {r['input']:<34} {'':<28} {'':<28} {r['ratio']:6.2f} {d['ratio']:7.2f}  "
                  f"{r['target']:<8} {r['peer_name']}")
            continue
        if r["target"] is None:  # the small call: its own time with the purge delay present is the yardstick
            target = f"<= {2 * d['ours_s'] * 1e6:.0f} us"
            print(f"{r['call']:<24} {r['input']:<34} {r['ours']:<28} {r['peer']:<28} {r['ratio']:6.2f} "
                  f"{d['ratio']:7.2f}  {target:<8} {r['peer_name']}; module with delay: {d['ours']}")
            continue
        target = f">= {r['target']:g}"
        print(f"{r['call']:<24} {r['input']:<34} {r['ours']:<28} {r['peer']:<28} {r['ratio']:6.2f} "
              f"{d['ratio']:7.2f}  {target:<8} {r['peer_name']}")
    print("ratio: peer / module at the default allocator setting; ratio*: with MIMALLOC_PURGE_DELAY present")
    if args.topics:
        for script in TOPICS:
            print(f"\n== bench/{' '.join(script)} (load {os.getloadavg()[0]:.1f})", flush=True)
            subprocess.run([sys.executable, os.path.join(HERE, script[0]), *script[1:]], check=True)


# Topic scripts with their own sizes (1x / 4x / 16x) and peers, run after the table with --topics.
TOPICS = [("trees.py", "dedup"), ("trees.py", "normalize"), ("buildings.py",), ("landuse.py",),
          ("interior_merge.py",), ("tile_merge.py", "growth"), ("render.py", "--only", "registry"), ("legend.py",),
          ("ground_compose.py",), ("ground_union.py",), ("area_merge.py",), ("release.py",)]


if __name__ == "__main__":
    main()
