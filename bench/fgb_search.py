"""The packed R-tree search step of a remote map-data (FlatGeobuf) range read: the module's
steps to completion beside a pure-Python walk of the same bytes (struct), on a 2,000,000-feature
index and 50 query boxes, each run as the host runs it (fetch what `need` names, call again).
Both sides must answer the same feature ranges."""
import random
import struct
import sys

import numpy as np

import benchlib
import quenlor_core as qc

N = 2_000_000
NODE = 16
GAP = 262144


def header(count, node_size):
    """Magic and a size-prefixed header table holding only features_count and index_node_size."""
    buf = bytearray(56)
    struct.pack_into("<II", buf, 0, 52, 28)  # size prefix, root table at 4 + 28
    struct.pack_into("<HH", buf, 8, 24, 20)  # vtable: its length, the table's length
    struct.pack_into("<HH", buf, 8 + 4 + 2 * 8, 8, 16)  # fields 8 and 9
    struct.pack_into("<i", buf, 32, 24)  # the table's offset back to its vtable
    struct.pack_into("<QH", buf, 40, count, node_size)
    return b"fgb\x03fgb\x00" + bytes(buf)


def levels(n, s):
    counts, k = [n], n
    while True:
        k = -(-k // s)
        counts.append(k)
        if k == 1:
            break
    bounds, at = [None] * len(counts), 0
    for i in range(len(counts) - 1, -1, -1):
        bounds[i] = (at, at + counts[i])
        at += counts[i]
    return bounds, at


def build_index(n, s):
    """Points on a grid in Morton order, one node per point, inner nodes spanning their children."""
    side = int(np.ceil(np.sqrt(n)))
    i = np.arange(n, dtype=np.uint64)
    gx, gy = i % side, i // side

    def spread(v):
        v = v.astype(np.uint64)
        out = np.zeros_like(v)
        for b in range(16):
            out |= ((v >> np.uint64(b)) & np.uint64(1)) << np.uint64(2 * b)
        return out

    order = np.argsort(spread(gx) | (spread(gy) << np.uint64(1)), kind="stable")
    x, y = gx[order].astype(np.float64) * 0.001, gy[order].astype(np.float64) * 0.001
    bounds, total = levels(n, s)
    nodes = np.zeros((total, 5), dtype=np.float64)
    offsets = np.zeros(total, dtype=np.uint64)
    lo, hi = bounds[0]
    nodes[lo:hi, 0], nodes[lo:hi, 1], nodes[lo:hi, 2], nodes[lo:hi, 3] = x, y, x, y
    offsets[lo:hi] = np.arange(n, dtype=np.uint64) * np.uint64(100)
    for lvl in range(1, len(bounds)):
        clo, chi = bounds[lvl - 1]
        plo, phi = bounds[lvl]
        for k in range(4):
            child = nodes[clo:chi, k]
            pad = (-len(child)) % s
            fill = np.inf if k < 2 else -np.inf
            grid = np.concatenate([child, np.full(pad, fill)]).reshape(-1, s)
            nodes[plo:phi, k] = grid.min(axis=1) if k < 2 else grid.max(axis=1)
        offsets[plo:phi] = clo + np.arange(phi - plo, dtype=np.uint64) * np.uint64(s)
    rec = np.zeros(total, dtype=[("b", "<f8", 4), ("o", "<u8")])
    rec["b"] = nodes[:, :4]
    rec["o"] = offsets
    return rec.tobytes()


# --- the peer: the same step in Python ---------------------------------------------------------

def merge(ranges, gap):
    if not ranges:
        return []
    ranges = sorted(ranges, key=lambda r: r[0])
    out = []
    s, e = ranges[0][0], ranges[0][0] + ranges[0][1]
    for o, n in ranges[1:]:
        if o <= e + gap:
            e = max(e, o + n)
        else:
            out.append((s, e - s))
            s, e = o, o + n
    out.append((s, e - s))
    return out


def py_step(head, bbox, file_size, fetched, gap, lay):
    start, fo = lay["required_prefix_len"], lay["features_offset"]
    s = max(lay["index_node_size"], 2)
    bounds, _ = levels(lay["features_count"], s)
    top = len(bounds) - 1
    if not fetched:
        nodes = 1
        for lvl in range(top, -1, -1):
            if bounds[lvl][1] * 40 > 262144:
                break
            nodes = bounds[lvl][1]
        return [(start, nodes * 40)], []
    minx, miny, maxx, maxy = bbox
    queue, need, found, head_i = [(top, 0, 1)], [], [], 0
    unpack = struct.Struct("<ddddQ").unpack_from
    while head_i < len(queue):
        lvl, a, b = queue[head_i]
        head_i += 1
        off, length = start + 40 * a, 40 * (b - a)
        data = None
        for fo_, fb in fetched:
            if fo_ <= off and off + length <= fo_ + len(fb):
                data, base = fb, off - fo_
                break
        if data is None:
            need.append((off, length))
            continue
        for i in range(b - a):
            x0, y0, x1, y1, o = unpack(data, base + 40 * i)
            if minx > x1 or miny > y1 or x0 > maxx or y0 > maxy:
                continue
            if lvl == 0:
                end = fo + unpack(data, base + 40 * (i + 1))[4] if i + 1 < b - a else file_size
                found.append((fo + o, max(end - fo - o, 0)))
                continue
            cs, ce = bounds[lvl - 1]
            ne = min(o + s + (1 if lvl - 1 == 0 else 0), ce)
            if head_i < len(queue) and queue[-1][0] == lvl - 1:
                ll, la, lb = queue[-1]
                if (o >= lb and (o - lb) * 40 <= gap) or o + 1 == lb:
                    queue[-1] = (ll, la, max(lb, ne))
                    continue
            queue.append((lvl - 1, o, ne))
    if need:
        return merge(need, gap), []
    found = sorted(set(found), key=lambda r: r[0])
    return [], merge(found, gap)


def run(step, head, box, data, file_size):
    fetched = []
    while True:
        need, features = step(head, box, file_size, fetched)
        if not need:
            return features
        for off, length in need:
            fetched.append((off, data[off: off + length]))


def main():
    index = build_index(N, NODE)
    head = header(N, NODE)
    lay = qc.fgb_layout(head)
    assert lay["index_len"] == len(index), (lay, len(index))
    data = head + index  # the features are never fetched here
    file_size = lay["features_offset"] + 100 * N
    side = np.ceil(np.sqrt(N)) * 0.001
    rng = random.Random(11)
    boxes = []
    for _ in range(50):
        w = rng.uniform(0.002, 0.05)
        x, y = rng.uniform(0, side - w), rng.uniform(0, side - w)
        boxes.append([x, y, x + w, y + w])

    def ours():
        out = []
        for box in boxes:
            out.append(run(lambda h, b, f, fe: tuple(qc.fgb_index_search_step(h, b, f, fe).values()),
                           head, box, data, file_size))
        return out

    def peer():
        return [run(lambda h, b, f, fe: py_step(h, b, f, fe, GAP, lay), head, box, data, file_size) for box in boxes]

    a, b = ours(), peer()
    assert a == b, "the two walks answer different ranges"
    selected = sum(len(r) for r in a)
    mine, theirs = benchlib.compare(ours, peer, rounds=5)
    print(f"fgb_index_search_step: {N} features, node size {NODE}, index {len(index) / 1e6:.0f} MB, "
          f"50 boxes ({selected} merged feature ranges)")
    print(f"  module  {mine.text()}")
    print(f"  python  {theirs.text()}")
    print(f"  ratio   {theirs.median / mine.median:.1f}x (target >= 20x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
