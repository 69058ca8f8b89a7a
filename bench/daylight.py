"""The daylight result functions on a 500 000-sensor worker document (50 floors of 10 000
sensors, 20 rooms each): daylight_frame_from_json beside json.loads of the same bytes, and
daylight_json_from_frame beside json.dumps of the loaded dict (compact separators).

    QL_MODULE_DIR=build/python python3 bench/daylight.py

Targets: frame_from_json >= 3x json.loads; json_from_frame >= 5x json.dumps. Medians of
interleaved runs with min and max; the round trip is checked byte for byte.
"""
import json
import os
import random
import statistics
import struct
import subprocess
import sys
import time

import benchlib  # noqa: F401  (module path)
import quenlor_core as q


def sig4(rng):
    return float("%.4g" % (rng.random() * 5 + 0.01))


def document(floors=50, sensors=10000, rooms=20):
    rng = random.Random(5)
    groups = []
    for f in range(floors):
        out = []
        for s in range(sensors):
            x = struct.unpack("<d", struct.pack("<d", 1000.0 + s * 0.37))[0]
            out.append('{"x":%r,"y":%r,"z":%r,"df":%r,"room":"r%d"}' % (
                x, -250.0 + f * 0.91 + s * 1e-4, 0.85 + f * 3.2, sig4(rng), s % rooms))
        room_text = ",".join('"r%d":{"name":"Room %d","sensors":%d,"mean-df":1.5,"median-df":1.25,"min-df":0.5,'
                             '"max-df":3.0,"area-pct-df-ge-2":40.0,"window-area":2.0,"floor-area":20.0,"irc":0.25}'
                             % (r, r, sensors // rooms) for r in range(rooms))
        groups.append('"F%d":{"output":[%s],"min-legend":0,"max-legend":10,"rooms":{%s},"mean-df":1.5,"mean-df-all":1.25}'
                      % (f, ",".join(out), room_text))
    text = '{"floors":{' + ",".join(groups) + "}}"
    # One pass through the module gives the canonical form (df at four significant digits).
    return q.daylight_json_from_frame(q.daylight_frame_from_json(text))


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def report(name, ours, peer, target):
    mo, mp = statistics.median(ours), statistics.median(peer)
    print("%-28s median %7.1f ms (min %.1f, max %.1f)" % (name, mo * 1e3, min(ours) * 1e3, max(ours) * 1e3))
    print("%-28s median %7.1f ms (min %.1f, max %.1f)" % ("  peer", mp * 1e3, min(peer) * 1e3, max(peer) * 1e3))
    print("  speed-up %.2fx (target >= %gx)" % (mp / mo, target))


def main():
    doc = document()
    frame = q.daylight_frame_from_json(doc)
    assert q.daylight_json_from_frame(frame) == doc
    loaded = json.loads(doc)
    assert json.dumps(loaded, separators=(",", ":")).encode() == doc
    a, b, c, d = [], [], [], []
    for _ in range(5):
        a.append(timed(lambda: q.daylight_frame_from_json(doc)))
        b.append(timed(lambda: json.loads(doc)))
        c.append(timed(lambda: q.daylight_json_from_frame(frame)))
        d.append(timed(lambda: json.dumps(loaded, separators=(",", ":"))))
    print("document %.1f MB, frame %.1f MB, MIMALLOC_PURGE_DELAY=%s" % (len(doc) / 1e6, len(frame) / 1e6,
                                                                      os.environ.get("MIMALLOC_PURGE_DELAY")))
    report("daylight_frame_from_json", a, b, 3)
    report("daylight_json_from_frame", c, d, 5)
    if "MIMALLOC_PURGE_DELAY" not in os.environ and "--once" not in sys.argv:
        subprocess.run([sys.executable, __file__, "--once"], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"), check=True)


if __name__ == "__main__":
    main()
