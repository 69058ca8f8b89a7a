"""FacadeLayoutHandle.to_bytes and facade_layout_from_bytes of a ~200 000-sensor layout, beside
zlib.compress(pickle.dumps(h.fields()), 1) and its reverse (pickle.loads(zlib.decompress(...))).

Targets: at least 3x faster both ways and at least 3x smaller. The peer's export figure includes
fields() (the Python values it pickles), as a host without the export would need them. Runs are
interleaved; medians printed with min and max.
"""
import json
import pickle
import zlib

import benchlib
import quenlor_core as q


def box(x, y, w, d, h):
    c = [x, y, 0, x + w, y, 0, x + w, y + d, 0, x, y + d, 0, x, y, h, x + w, y, h, x + w, y + d, h, x, y + d, h]
    i = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return {"coordinates": c, "indices": i}


def main():
    buildings = {f"b{k:03d}": box((k % 20) * 30.0, (k // 20) * 30.0, 10 + k % 7, 8 + k % 5, 9 + k % 13)
                 for k in range(200)}
    h = q.synthesize_facade_layout_handle(json.dumps({"buildings": buildings, "gridSize": 0.8, "offset": 0.1,
                                                      "emitCellTris": True}))
    sensors = sum(len(j["points"]) // 24 for j in h.fields()["jobs"])
    ours_bytes = h.to_bytes()
    peer_bytes = zlib.compress(pickle.dumps(h.fields()), 1)
    assert q.facade_layout_from_bytes(ours_bytes).fields()["layout_key"] == h.fields()["layout_key"]

    export_ours, export_peer = benchlib.compare(h.to_bytes, lambda: zlib.compress(pickle.dumps(h.fields()), 1),
                                                rounds=9)
    import_ours, import_peer = benchlib.compare(lambda: q.facade_layout_from_bytes(ours_bytes),
                                                lambda: pickle.loads(zlib.decompress(peer_bytes)), rounds=9)
    print(f"layout of {sensors} sensors")
    print(f"  export: to_bytes {export_ours.text()} vs fields+pickle+zlib {export_peer.text()} "
          f"-> {export_peer.median / export_ours.median:.1f}x faster (target >= 3x)")
    print(f"  import: from_bytes {import_ours.text()} vs zlib+pickle {import_peer.text()} "
          f"-> {import_peer.median / import_ours.median:.1f}x faster (target >= 3x)")
    print(f"  size: {len(ours_bytes)} bytes vs {len(peer_bytes)} bytes -> {len(peer_bytes) / len(ours_bytes):.1f}x "
          f"smaller (target >= 3x)")


if __name__ == "__main__":
    main()
