import gzip
import io
import json
import math
import os
import struct
import subprocess
import sys
import textwrap
import zipfile
import zlib

import pytest

import quenlor_core as q

import growth

LIMIT_TEXT = "result archive expands past the 536870912-byte limit"


def _payloads():
    rnd = bytes((i * 2654435761 >> 13) & 0xFF for i in range(200_000))
    doc = json.dumps({"meshes": [{"id": f"m{i}", "v": [i, i + 0.5]} for i in range(3000)]}).encode()
    return [b"", b"x", b"{}", doc, rnd, b"\x00" * 100_000]


@pytest.mark.parametrize("payload", _payloads(), ids=["empty", "one", "object", "json", "random", "zeros"])
def test_zipfile_reads_every_archive_back(payload):
    archive = q.zip_payload_json(payload)
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        assert z.testzip() is None
        (info,) = z.infolist()
        assert info.filename == "payload.json"
        assert info.compress_type == zipfile.ZIP_DEFLATED
        assert info.date_time == (1980, 1, 1, 0, 0, 0)
        assert info.CRC == zlib.crc32(payload)
        assert info.file_size == len(payload)
        assert len(archive) == 98 + 2 * 12 + info.compress_size
        assert z.read("payload.json") == payload
    # The stored stream is raw DEFLATE that inflates on its own.
    c = info.compress_size
    assert zlib.decompress(archive[42 : 42 + c], -15) == payload
    assert struct.unpack_from("<I", archive, 100 + c) == (0x06054B50,)
    assert q.zip_payload_json(payload) == archive
    # The system's own result reader opens it: behind the frame magic the content comes back whole.
    framed = b"QLBF\r\n\x1a\n" + payload
    assert q.decode_result_archive(q.zip_payload_json(framed)) == {"route": "qlbf", "document": framed}


def test_payload_argument_types():
    class B(bytes):
        pass

    assert q.zip_payload_json(B(b"[1]")) == q.zip_payload_json(b"[1]")
    for bad, name in [("text", "str"), (bytearray(b"x"), "bytearray"), (None, "NoneType"), (memoryview(b"x"), "memoryview")]:
        with pytest.raises(TypeError) as e:
            q.zip_payload_json(bad)
        assert str(e.value) == f"argument 'payload': '{name}' object cannot be converted to 'PyBytes'"
        with pytest.raises(TypeError) as e:
            q.decode_result_archive(bad)
        assert str(e.value) == f"argument 'archive': '{name}' object cannot be converted to 'PyBytes'"
    assert q.decode_result_archive(archive=B(gzip.compress(b"[[1]]")))["shape"] == [1, 1]
    with pytest.raises(TypeError):
        q.zip_payload_json()


def _f64(data):
    return list(struct.unpack(f"<{len(data) // 8}d", data))


def test_gzip_and_zipfile_archives_decode():
    grid = {"values": [[1, 2.5], [None, -3]], "min-legend": 0, "maxLegend": 9.5}
    text = json.dumps(grid).encode()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("out.json", text, compress_type=zipfile.ZIP_DEFLATED)
    stored = io.BytesIO()
    with zipfile.ZipFile(stored, "w") as z:
        z.writestr("out.json", text, compress_type=zipfile.ZIP_STORED)
    for archive in (gzip.compress(text), gzip.compress(text, 1), buf.getvalue(), stored.getvalue()):
        out = q.decode_result_archive(archive)
        assert list(out) == ["route", "shape", "min_legend", "max_legend", "kind", "dtype", "data", "legend"]
        assert out["route"] == "json"
        assert out["shape"] == [2, 2]
        assert out["min_legend"] == 0.0 and isinstance(out["min_legend"], float)
        assert out["max_legend"] == 9.5
        assert (out["kind"], out["dtype"], out["legend"]) == ("numeric", "f64", None)
        values = _f64(out["data"])
        assert values[:2] == [1.0, 2.5] and math.isnan(values[2]) and values[3] == -3.0


def test_gzip_with_name_field():
    buf = io.BytesIO()
    with gzip.GzipFile(filename="grid.json", mode="wb", fileobj=buf, mtime=0) as g:
        g.write(b'[["A", "B"], [null, "A"]]')
    out = q.decode_result_archive(buf.getvalue())
    assert out["kind"] == "categorical" and out["dtype"] == "u8"
    assert out["legend"] == ["A", "B"]
    assert out["data"] == bytes([0, 1, 255, 0])


def test_categorical_grid_from_the_writer():
    out = q.decode_result_archive(q.zip_payload_json(b'[[1, "2", null], [" ", "", "x1"]]'))
    assert out["shape"] == [2, 3]
    assert out["legend"] == [" ", "1", "2", "x1"]
    assert out["data"] == bytes([1, 2, 255, 0, 255, 3])
    assert out["min_legend"] is None and out["max_legend"] is None


def test_qlbf_route():
    frame = b"QLBF\r\n\x1a\n" + b"whatever follows"
    out = q.decode_result_archive(gzip.compress(frame))
    assert list(out) == ["route", "document"]
    assert out == {"route": "qlbf", "document": frame}


@pytest.mark.parametrize(
    "archive, message",
    [
        (b"", "result content is not a ZIP or GZIP archive"),
        (b'{"values": []}', "result content is not a ZIP or GZIP archive"),
        (b"\x1f\x8b" + bytes(15), "result GZIP archive is malformed: archive is shorter than a header and trailer"),
        (b"PK" + bytes(27), "result ZIP archive is malformed: archive is shorter than one local file header"),
        (b"\x1f\x8b\x08\x08" + bytes(6) + b"name-without-zero",
         "result GZIP archive is malformed: unterminated null-terminated field"),
        (b"\x1f\x8b\x08\x00" + bytes(6) + b"\xff\xff\xff" + bytes(8), "result GZIP archive is malformed: DEFLATE stream is corrupt"),
        (gzip.compress(b"[[1, 2], [3]]"),
         "invalid JSON grid document: row 1 has 1 cells, row 0 has 2 cells — a ragged grid is ineligible"),
        (gzip.compress(b"[1,]"), "invalid JSON grid document: trailing comma at line 1 column 4"),
        (gzip.compress(b'["\xff"]'), "result archive is not valid UTF-8 JSON"),
        (gzip.compress(b'{"output": [[1]], "values": [[2]]}'),
         "invalid JSON grid document: the response carries both `output` and `values`; there is no defined precedence"),
    ],
)
def test_error_texts(archive, message):
    with pytest.raises(ValueError) as e:
        q.decode_result_archive(archive)
    assert str(e.value) == message


def test_too_many_labels():
    labels = [f"c{i}" for i in range(256)]
    with pytest.raises(ValueError) as e:
        q.decode_result_archive(gzip.compress(json.dumps([labels]).encode()))
    assert str(e.value).startswith("a tile carries 256 distinct category labels, more than the 255")
    out = q.decode_result_archive(gzip.compress(json.dumps([labels[:255]]).encode()))
    assert len(out["legend"]) == 255 and out["legend"] == sorted(labels[:255])


def test_decompression_bomb_is_refused_within_the_limit():
    # A 2.3 MB stream of zeros that inflates past 512 MiB, in a fresh process so that its peak
    # memory is the decoder's alone (read from VmHWM: ru_maxrss would carry this runner's peak).
    script = textwrap.dedent(
        """
        import sys, zlib
        import quenlor_core as q
        from growth import peak
        c = zlib.compressobj(1, zlib.DEFLATED, -15)
        chunk = bytes(1 << 20)
        stream = b"".join([c.compress(chunk) for _ in range(513)] + [c.flush()])
        archive = b"\\x1f\\x8b\\x08\\x00" + bytes(6) + stream + b"\\x00\\x00\\x00\\x00\\xff\\xff\\xff\\xff"
        del chunk, c
        try:
            q.decode_result_archive(archive)
        except ValueError as e:
            print(e)
        print(peak())
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([growth.HERE] + [p for p in sys.path if p])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    message, peak = out.stdout.splitlines()
    assert message == LIMIT_TEXT
    assert int(peak) < 536870912 + (96 << 20), f"peak resident memory {int(peak) >> 20} MiB"


def test_repeated_arms_keep_the_work_linear():
    # 200 000 repetitions of an arm (about 3.6 MB): a column reserved for the rest of the text at
    # every repetition made this take minutes under the module's allocator settings.
    doc = "{" + '"data":[[1]],"matrix":[["x"]],' * 200_000 + '"matrix":[[1,2],[3,null]]}'
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("grid.json", doc)
    out = q.decode_result_archive(buf.getvalue())
    assert out["shape"] == [2, 2] and out["kind"] == "numeric"
    v = _f64(out["data"])
    assert v[:3] == [1.0, 2.0, 3.0] and math.isnan(v[3])


_PEAK_SCRIPT = r"""
import io, zipfile
import quenlor_core as q
from growth import peak

content = b"[[" + b"0," * ((64 << 20) // 2 - 3) + b"0]]"
cells = content.count(b",") + 1
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("grid.json", content)
archive = buf.getvalue()
del content, buf
before = peak()
out = q.decode_result_archive(archive)
assert out["shape"] == [1, cells] and len(out["data"]) == 8 * cells
print(peak() - before, 64 << 20, 8 * cells)
"""


def test_json_route_peak_memory_holds_content_and_column_once():
    # 64 MiB of [[0,0,...]] gives a 256 MiB column: the content, the column and its bytes copy
    # were once all resident together.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([growth.HERE] + [p for p in sys.path if p]))
    out = subprocess.run([sys.executable, "-c", _PEAK_SCRIPT], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    grown, content, column = map(int, out.stdout.split())
    assert grown <= content + column + (64 << 20), f"peak grew by {grown >> 20} MiB"
