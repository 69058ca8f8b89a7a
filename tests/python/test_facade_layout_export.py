import json
import struct
import zlib

import pytest

import quenlor_core as q

BOX = {"coordinates": [0, 0, 0, 10, 0, 0, 10, 8, 0, 0, 8, 0, 0, 0, 12, 10, 0, 12, 10, 8, 12, 0, 8, 12],
       "indices": [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6,
                   3, 0, 4, 3, 4, 7]}
P = "facade layout export: "


def s(text):
    b = text.encode()
    return struct.pack("<I", len(b)) + b


def head(jobs=1, offset=0.0):
    return (s("k" * 64) + struct.pack("<I", 7) + s("0.4.0") + s("facades") + struct.pack("<ddQBd", 1.0, offset, 99, 1,
                                                                                          0.05)
            + s("auto") + b"\x01" + struct.pack("<I", jobs))


def job(frames, cells, n, flags=(1, 1, 1, 1), job_id="j"):
    return (s(job_id) + b"\x00" + s("h" * 64) + struct.pack("<Q", 3) + struct.pack("<I", 1) + s("w")
            + struct.pack("<I", 1) + s("e" * 64) + bytes(flags) + struct.pack("<II", n, len(frames))
            + b"".join(frames) + cells)


def frame(key="b/0", nu=2, nv=1, presence=b"\x03", outline=(), ref=(0.0, -1.0, 0.0), g=1.0):
    out = s(key) + struct.pack("<3d", 0, 0, 0) + struct.pack("<3d", 1, 0, 0) + struct.pack("<3d", 0, 0, 1)
    out += struct.pack("<3d", *ref) + struct.pack("<dII", g, nu, nv)
    out += struct.pack("<I", len(presence)) + presence
    out += struct.pack("<I", len(outline) // 6) + struct.pack(f"<{len(outline)}H", *outline)
    return out


def container(payload, version=3, declared=None):
    return b"FLX2" + bytes([version]) + struct.pack("<I", len(payload) if declared is None else declared) + \
        zlib.compress(payload)


def load(payload, **kw):
    return q.facade_layout_from_bytes(container(payload, **kw))


def refusal(data):
    with pytest.raises(ValueError) as e:
        q.facade_layout_from_bytes(data)
    return str(e.value)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def test_oracle_one_job_written_by_hand():
    scale = 32767 / ((0.0 + 0.75 * 1.0) + 0.1)
    # Cell 0: point q=(100, -50, 7), left-out normal, area 1.0, full square.
    # Cell 1: stored normal, area 0.5, one explicit triangle.
    cells = struct.pack("<3h", 100, -50, 7) + b"\x00"
    cells += struct.pack("<3h", 0, 0, 0) + b"\x07" + struct.pack("<3d", 0.0, -0.6, 0.8) + struct.pack("<f", 0.5)
    cells += struct.pack("<I", 3) + struct.pack("<9h", 0, 0, 0, 3000, 0, 0, 0, 0, 3000)
    outline = (0, 0, 65535, 0, 65535, 65535)
    payload = head() + job([frame(outline=outline)], cells, 2)
    f = load(payload).fields()
    j = f["jobs"][0]
    pts = struct.unpack("<6d", j["points"])
    # Cell k's centre is origin + col g u + row g v: (0, 0, 0) and (1, 0, 0).
    assert pts[:3] == (100 / scale + 0.0, -50 / scale + 0.0, 7 / scale + 0.0)
    assert pts[3:] == (0 / scale + 1.0, 0.0, 0.0)
    assert struct.unpack("<6d", j["normals"]) == (0.0, -1.0, 0.0, 0.0, -0.6, 0.8)
    assert struct.unpack("<2f", j["cell_area"]) == (1.0, 0.5)
    tris = struct.unpack(f"<{len(j['cell_tris']) // 4}f", j["cell_tris"])
    c = (0.0, 0.0, 0.0)
    a = [f32((c[i] - 0.5 * (1, 0, 0)[i]) - 0.5 * (0, 0, 1)[i]) for i in range(3)]
    b = [f32((c[i] + 0.5 * (1, 0, 0)[i]) - 0.5 * (0, 0, 1)[i]) for i in range(3)]
    cc = [f32((c[i] + 0.5 * (1, 0, 0)[i]) + 0.5 * (0, 0, 1)[i]) for i in range(3)]
    d = [f32((c[i] - 0.5 * (1, 0, 0)[i]) + 0.5 * (0, 0, 1)[i]) for i in range(3)]
    assert list(tris[:18]) == a + b + cc + a + cc + d
    c1 = (1.0, 0.0, 0.0)
    assert list(tris[18:]) == [f32(v / scale + c1[i % 3]) for i, v in enumerate((0, 0, 0, 3000, 0, 0, 0, 0, 3000))]
    assert struct.unpack("<3I", j["cell_tris_offsets"]) == (0, 18, 27)
    assert j["frames"][0]["cells"] == [0, 1]
    assert (j["warnings"], j["culled_below_terrain"], j["job_id"], j["has_terrain"]) == (["w"], 3, "j", False)
    assert f["synth_params"]["max_sensors"] == 99
    # The export of what was read inflates to the same payload.
    again = q.facade_layout_from_bytes(container(payload)).to_bytes()
    assert zlib.decompress(again[9:]) == payload


def layout(**extra):
    doc = {"buildings": {"b": BOX, "c": {"coordinates": [x + 30 if i % 3 == 0 else x for i, x in
                                                          enumerate(BOX["coordinates"])],
                                         "indices": BOX["indices"]}},
           "gridSize": 0.7, "offset": 0.1, "emitCellTris": True}
    doc.update(extra)
    return q.synthesize_facade_layout_handle(json.dumps(doc))


def test_real_export_header_and_round_trip():
    h = layout(ground={"g": {"coordinates": [-5, -5, 0.5, 50, -5, 0.5, 50, 20, 0.5, -5, 20, 0.5],
                             "indices": [0, 1, 2, 0, 2, 3]}}, terrainAlignment="as-is")
    data = h.to_bytes()
    payload = zlib.decompress(data[9:])
    assert data[:5] == b"FLX2\x03" and struct.unpack("<I", data[5:9])[0] == len(payload)
    f = h.fields()
    assert payload[4:68].decode() == f["layout_key"]
    g = q.facade_layout_from_bytes(data).fields()
    for k in ("layout_key", "surfgrid_version", "core_version", "synth_params"):
        assert g[k] == f[k]
    step = ((0.1 + 0.75 * 0.7) + 0.1) / 32767
    for a, b in zip(f["jobs"], g["jobs"]):
        for k in ("job_id", "has_terrain", "entity_hashes", "sensor_layout_hash", "warnings", "culled_below_terrain",
                  "normals", "cell_area", "cell_tris_offsets"):
            assert a[k] == b[k], k
        pa, pb = struct.unpack(f"<{len(a['points']) // 8}d", a["points"]), struct.unpack(
            f"<{len(b['points']) // 8}d", b["points"])
        assert max(abs(x - y) for x, y in zip(pa, pb)) <= step
        for fa, fb in zip(a["frames"], b["frames"]):
            for k in ("key", "origin", "u_axis", "v_axis", "grid_size", "nu", "nv", "cells"):
                assert fa[k] == fb[k], k
    assert q.facade_layout_from_bytes(q.facade_layout_from_bytes(data).to_bytes()).fields()["jobs"][0]["cells" if False
                                                                                                    else "job_id"] == "job-0"


def test_areas_of_one_come_back_bit_identical():
    f = layout(partialCells=True).fields()
    g = q.facade_layout_from_bytes(layout(partialCells=True).to_bytes()).fields()
    a = struct.unpack(f"<{len(f['jobs'][0]['cell_area']) // 4}f", f["jobs"][0]["cell_area"])
    b = struct.unpack(f"<{len(g['jobs'][0]['cell_area']) // 4}f", g["jobs"][0]["cell_area"])
    assert a == b and 1.0 in a


def test_handle_methods_docstrings():
    assert q.facade_layout_from_bytes.__doc__ == ("Load a facade layout's export bytes back into the same held shape\n"
                                                  "`synthesize_facade_layout_handle` gives. Every elided (derivable) "
                                                  "cell\nhas already been regenerated.")
    assert q.FacadeLayoutHandle.to_bytes.__doc__ == "The compact export of THIS held layout -- never re-synthesizes."


ONE_CELL = struct.pack("<3h", 0, 0, 0) + b"\x00"


def ten_cells(presence, cells=b""):
    return head() + job([frame(nu=10, nv=1, presence=presence)], cells, len(cells) // 7, flags=(0, 0, 0, 0))


CASES = [
    (b"FLX2\x03\x00\x00\x00", P + "bad magic"),
    (b"FLX2\x03\x00\x00\x00\x00", P + "inflate failed (input ended early)"),
    (b"FLY2\x03\x00\x00\x00\x00", P + "bad magic"),
    (container(head(0), version=2), P + "layout v2 has no outline; re-run the analysis"),
    (container(head(0), version=4), P + "unsupported format version 4 (expected 3)"),
    (container(head(0), declared=536870913), P + "declared size 536870913 exceeds the decode limit"),
    (container(head(0), declared=len(head(0)) - 1), P + "inflate failed (output limit reached)"),
    (container(head(0))[:-2], P + "inflate failed (input ended early)"),
    (container(head(0))[:-1] + bytes([container(head(0))[-1] ^ 1]), P + "inflate failed (checksum mismatch)"),
    (b"FLX2\x03\x10\x00\x00\x00\x78\x9c\xff\xff", P + "inflate failed (corrupt data)"),
    (container(head(1)), P + "count 1 cannot fit in the remaining 0 bytes"),
    (container(head(0)[:-2]), P + "truncated"),
    (container(head(5) + b"\x00" * 100), P + "count 5 cannot fit in the remaining 100 bytes"),
    (container(ten_cells(b"\x01")), P + 'frame "b/0" declares 10 cells but only 1 presence bytes'),
    (container(head() + job([frame(nu=0)], b"", 0)), P + 'frame "b/0" has a zero dimension (nu=0, nv=1)'),
    (container(head() + job([frame(presence=b"\x03")], ONE_CELL, 1)),
     P + "more present cells than the declared sensor_count 1"),
    (container(head() + job([frame(presence=b"\x01")], ONE_CELL * 2, 2)),
     P + "declared sensor_count 2 does not match the 1 present cells found"),
    (container(head(offset=float("nan")) + job([frame()], b"", 0)),
     P + "a frame's quantization bound (NaN) is not a usable positive number (grid_size=1, offset=NaN)"),
]


@pytest.mark.parametrize("data,message", CASES)
def test_import_refusals(data, message):
    assert refusal(data) == message


def test_invalid_utf8_in_a_text():
    payload = struct.pack("<I", 1) + b"\xff" + b"\x00" * 80
    assert refusal(container(payload)) == P + "invalid utf-8"


def test_presence_bytes_and_extras():
    ok = load(ten_cells(b"\x01\x00", ONE_CELL))
    assert ok.fields()["jobs"][0]["frames"][0]["cells"] == [0] + [None] * 9
    assert load(ten_cells(b"\x01\x00\xff", ONE_CELL)).fields()["jobs"][0]["frames"][0]["cells"][0] == 0
    assert load(ten_cells(b"\x01\x00", ONE_CELL) + b"extra").fields()["layout_key"] == "k" * 64
    assert load(head(0)).fields()["jobs"] == []
    # A payload shorter than declared is read as it is, up to the largest declared size.
    short = head(0)
    for declared in (len(short) + 1, len(short) + 50, 536870912):
        assert q.facade_layout_from_bytes(container(short, declared=declared)).fields()["jobs"] == []
    one = ten_cells(b"\x01\x00", ONE_CELL)
    assert q.facade_layout_from_bytes(container(one, declared=len(one) + 100)).fields() == ok.fields()


def test_budget_names_the_frame():
    payload = head() + job([frame(key="big", nu=100, nv=100, presence=b"\x00" * 1250)], b"", 0)
    payload = payload[:1000] if len(payload) > 1000 else payload + b"\x00" * (1000 - len(payload))
    assert refusal(container(payload)) == (P + "decode budget exceeded allocating 10000 cells (8000 left across the "
                                           "whole file) (frame \"big\")")


def test_argument_must_be_bytes():
    with pytest.raises(TypeError):
        q.facade_layout_from_bytes(bytearray(b"FLX2"))


def test_empty_cells_are_charged_against_the_compressed_input():
    # 8000 x 8000 cells, none present: 8 MB of zero presence bytes deflate to a few kilobytes.
    data = container(head() + job([frame(key="big", nu=8000, nv=8000, presence=b"\x00" * 8000000)], b"", 0))
    assert len(data) < 16000
    assert refusal(data) == (P + "decode budget exceeded allocating 64000000 empty cells (%d left across the whole "
                                 "file) (frame \"big\")" % (512 * len(data)))
    # A real layout with gable ends (about half of their frames empty) still loads.
    gable = {"coordinates": [0, 0, 0, 20, 0, 0, 20, 10, 0, 0, 10, 0, 0, 0, 6, 20, 0, 6, 20, 10, 6, 0, 10, 6,
                             10, 0, 46, 10, 10, 46],
             "indices": [0, 2, 1, 0, 3, 2, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7,
                         4, 5, 8, 6, 7, 9, 4, 8, 9, 4, 9, 7, 5, 6, 9, 5, 9, 8]}
    h = q.synthesize_facade_layout_handle(json.dumps({"buildings": {"g": gable}, "gridSize": 0.05, "offset": 0.1,
                                                      "emitCellTris": False}))
    again = q.facade_layout_from_bytes(h.to_bytes())
    assert again.to_bytes() == h.to_bytes()


@pytest.mark.parametrize("budget, message", [
    (None, None),
    (11, None),  # one sensor, then ten cells
    (10, P + 'decode budget exceeded allocating 10 cells (9 left across the whole file) (frame "b/0")'),
    (0, P + "decode budget exceeded allocating 1 sensors (0 left across the whole file)"),
])
def test_caller_caps_the_decode_budget(budget, message):
    data = container(ten_cells(b"\x01\x00", ONE_CELL))
    if message is None:
        assert q.facade_layout_from_bytes(data, decode_budget=budget).fields()["jobs"][0]["frames"][0]["cells"][0] == 0
    else:
        with pytest.raises(ValueError) as e:
            q.facade_layout_from_bytes(data, decode_budget=budget)
        assert str(e.value) == message


def test_decode_budget_only_lowers_the_cap():
    # A 9 MB payload (mostly ignored bytes after the job) allows 8 units a byte, but never more
    # than 64000000 in all, whatever budget the caller names.
    payload = head() + job([frame(key="big", nu=10000, nv=7000, presence=b"")], b"", 0)
    data = container(payload + bytes(9000000 - len(payload)))
    want = P + 'decode budget exceeded allocating 70000000 cells (64000000 left across the whole file) (frame "big")'
    for budget in (None, 64000000, 72000000, 2 ** 64 - 1):
        assert refusal_with(data, budget) == want
    assert refusal_with(data, 1000) == want.replace("(64000000 left", "(1000 left")


def refusal_with(data, budget):
    with pytest.raises(ValueError) as e:
        q.facade_layout_from_bytes(data, decode_budget=budget)
    return str(e.value)


def test_decode_budget_argument():
    data = container(head(0))
    with pytest.raises(TypeError, match="decode_budget"):
        q.facade_layout_from_bytes(data, decode_budget="1")
    with pytest.raises(OverflowError, match="decode_budget"):
        q.facade_layout_from_bytes(data, decode_budget=-1)
    with pytest.raises(TypeError):
        q.facade_layout_from_bytes(data, 5)
    # A real layout loads under a budget of its own size.
    h = q.synthesize_facade_layout_handle(json.dumps({"buildings": {"b": BOX}, "gridSize": 0.5, "offset": 0.1}))
    sensors = sum(len(j["points"]) // 24 for j in h.fields()["jobs"])
    assert q.facade_layout_from_bytes(h.to_bytes(), decode_budget=8 * sensors).to_bytes() == h.to_bytes()


_DENSE_CHILD = r"""
import struct, sys, zlib
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import quenlor_core as q
from test_facade_layout_export import container, frame, head, job
# 8 388 608 present cells of zero offsets: real-looking data (sensors at constant offsets deflate
# like this), 58 MB of payload in about 60 KB.
nu, nv = 4096, 2048
payload = head() + job([frame(key="dense", nu=nu, nv=nv, presence=b"\xff" * (nu * nv // 8))],
                       b"\x00" * (7 * nu * nv), nu * nv, flags=(0, 0, 0, 0))
data = container(payload)
def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
del payload
before = kib("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")
try:
    q.facade_layout_from_bytes(data, decode_budget=1000000)
    print("loaded")
except ValueError as e:
    print(e)
print(len(data), (kib("VmHWM:") - before) * 1024)
"""


def test_dense_export_is_refused_under_the_callers_budget_in_a_child_process():
    import os
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    res = subprocess.run([sys.executable, "-c", _DENSE_CHILD, os.path.dirname(q.__file__), here],
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    text, sizes = res.stdout.splitlines()
    assert text == P + "decode budget exceeded allocating 8388608 sensors (1000000 left across the whole file)"
    length, grown = map(int, sizes.split())
    assert length < 100_000
    # The inflated payload (58 MB) and nothing of the 8 M sensors (over 400 MiB built).
    assert grown < 58 * 2 ** 20 + 48 * 2 ** 20, grown
