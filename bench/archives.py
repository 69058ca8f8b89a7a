"""Archives both ways, against Python's own zipfile on the same bytes (interleaved runs, medians;
the sized table of record is bench/run_all.py).

1. Upload: zip_payload_json on a ~20 MB JSON payload against zipfile.ZipFile.writestr with
   ZIP_DEFLATED at compresslevel 1 (the same level; the DEFLATE encoders differ).
2. Download: decode_result_archive of a 512x512 numeric JSON grid in a one-entry ZIP (the
   module opens, inflates, parses and flattens into f64 bytes) against zipfile + json.loads
   (which only opens, inflates and parses into lists), and the same for a GZIP archive against
   gzip.decompress + json.loads.
"""
import gzip
import io
import json
import os
import random
import sys
import time
import zipfile

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402
from benchlib import compare  # noqa: E402


def payload(target_bytes):
    rng = random.Random(7)
    meshes, size = [], 0
    while size < target_bytes:
        m = {
            "id": "b%06d" % len(meshes),
            "coordinates": [round(rng.uniform(-500, 500), 3) for _ in range(300)],
            "indices": [rng.randrange(0, 100) for _ in range(180)],
            "material": rng.choice(["brick", "glass", "concrete", "timber"]),
        }
        meshes.append(m)
        size += len(json.dumps(m)) + 1
    return json.dumps({"job": "area", "meshes": meshes}).encode()


def grid(n):
    rng = random.Random(11)
    return json.dumps({"output": [[round(rng.uniform(-5, 45), 4) for _ in range(n)] for _ in range(n)],
                       "min-legend": -5, "max-legend": 45}).encode()



def zipfile_level1(data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("payload.json", data)
    return buf.getvalue()


def main():
    data = payload(20 * 1000 * 1000)
    mb = len(data) / 1e6
    ours = qc.zip_payload_json(data)
    peer = zipfile_level1(data)
    assert zipfile.ZipFile(io.BytesIO(ours)).read("payload.json") == data
    a, b = compare(lambda: qc.zip_payload_json(data), lambda: zipfile_level1(data))
    t_ours, t_peer = a.median, b.median
    print(f"zip_payload_json       {mb:6.1f} MB  {t_ours * 1e3:7.1f} ms  {mb / t_ours:7.0f} MB/s  archive {len(ours) / 1e6:.2f} MB")
    print(f"zipfile level 1        {mb:6.1f} MB  {t_peer * 1e3:7.1f} ms  {mb / t_peer:7.0f} MB/s  archive {len(peer) / 1e6:.2f} MB")
    print(f"  ratio zipfile / ours: {t_peer / t_ours:.2f}x")

    text = grid(512)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr("grid.json", text)
    zipped, gzipped = buf.getvalue(), gzip.compress(text, 6)
    out = qc.decode_result_archive(zipped)
    assert out["shape"] == [512, 512] and len(out["data"]) == 512 * 512 * 8
    assert qc.decode_result_archive(gzipped)["data"] == out["data"]
    a, b = compare(lambda: qc.decode_result_archive(zipped),
                   lambda: json.loads(zipfile.ZipFile(io.BytesIO(zipped)).read("grid.json")))
    t_ours, t_peer = a.median, b.median
    a, b = compare(lambda: qc.decode_result_archive(gzipped), lambda: json.loads(gzip.decompress(gzipped)))
    t_ours_gz, t_peer_gz = a.median, b.median
    print(f"512x512 grid ({len(text) / 1e6:.2f} MB JSON, ZIP {len(zipped) / 1e6:.2f} MB)")
    print(f"decode_result_archive ZIP   {t_ours * 1e3:7.1f} ms   zipfile + json.loads {t_peer * 1e3:7.1f} ms   ratio {t_peer / t_ours:.2f}x")
    print(f"decode_result_archive GZIP  {t_ours_gz * 1e3:7.1f} ms   gzip + json.loads    {t_peer_gz * 1e3:7.1f} ms   ratio {t_peer_gz / t_ours_gz:.2f}x")

    # An arm given again and again: the work stays linear in the content.
    text = ("{" + '"values":[[1]],' * 64000 + '"values":[[1,2]]}').encode()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("grid.json", text)
    zipped = buf.getvalue()
    a, b = compare(lambda: qc.decode_result_archive(zipped),
                   lambda: json.loads(zipfile.ZipFile(io.BytesIO(zipped)).read("grid.json")))
    t_ours, t_peer = a.median, b.median
    print(f"64 000 repeated arms ({len(text) / 1e6:.2f} MB JSON)")
    print(f"decode_result_archive ZIP   {t_ours * 1e3:7.1f} ms   zipfile + json.loads {t_peer * 1e3:7.1f} ms   ratio {t_peer / t_ours:.2f}x")


if __name__ == "__main__":
    main()
