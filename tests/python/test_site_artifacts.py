"""Site.artifacts (the uploads of a tile range) and Site.facade_archive (one facade job's frame
archived, with the host's optional DEFLATE step)."""
import hashlib
import io
import json
import struct
import zipfile
import zlib

import pytest

import geometry_frames
import quenlor_core as qc
from test_site import GROUND, TERRAIN, VEGETATION, make

LIMITS = dict(max_total_bytes=1 << 26, max_metadata_bytes=16384, max_meshes=10000, max_instances=0)
MAGIC = b"QLBF\r\n\x1a\n"


def full():
    return make(ground_geometry=TERRAIN, vegetation=VEGETATION, ground_materials=GROUND)


def entry(archive):
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        (info,) = z.infolist()
        return info, z.read(info)


def content_digest(frame):
    return hashlib.sha256(b"ql/geometry-document/qlbf/v1\0" + struct.pack("<Q", len(frame)) + frame).hexdigest()


def offsets_of(raw):
    return list(struct.unpack(f"<{len(raw) // 4}I", raw))


def test_range_archives_digests_and_identity():
    site = full()
    n = site.tile_count()
    out = site.artifacts(0, n, **LIMITS)
    archives, offsets, artifact_digests, content_digests, encodings, present, hashes = out
    cuts = offsets_of(offsets)
    assert len(cuts) == n + 1 and cuts[0] == 0 and cuts[-1] == len(archives)
    for k in range(n):
        archive = archives[cuts[k]:cuts[k + 1]]
        info, frame = entry(archive)
        assert info.filename == "geometry.qlbf" and frame.startswith(MAGIC)
        assert hashlib.sha256(archive).hexdigest() == artifact_digests[k]
        assert content_digest(frame) == content_digests[k]
        assert encodings[k] == ("zip-store" if len(frame) < 262144 else "zip-deflate")
        # A one-tile range gives the same archive as the tile inside the larger range.
        one = site.artifacts(k, k + 1, **LIMITS)
        assert one[0] == archive and offsets_of(one[1]) == [0, len(archive)]
        assert one[2:5] == ([artifact_digests[k]], [content_digests[k]], [encodings[k]])
    assert (present, hashes) == site.identity(0, n)
    assert present[0] & 8 and present[0] & 16
    assert site.artifacts(0, n, **LIMITS) == out


def test_include_facts():
    site = full()
    short = site.artifacts(1, 3, **LIMITS)
    long = site.artifacts(1, 3, include_facts=True, **LIMITS)
    assert len(long) == 11 and long[:7] == short
    frames = [entry(short[0][a:b])[1] for a, b in zip(offsets_of(short[1]), offsets_of(short[1])[1:])]
    assert long[7] == [len(f) for f in frames]
    for f, md_len, meshes in zip(frames, long[8], long[9]):
        assert struct.unpack_from("<I", f, 16)[0] == md_len
        assert meshes == sum(len(g["meshes"]) for g in json.loads(qc.geometry_document_json(f))["metadata"]["groups"])
    assert long[10] == [0, 0]


@pytest.mark.parametrize("start, end, expected", [
    (0, 0, (b"", b"\0\0\0\0", [], [], [], b"", [])),
    (4, 4, (b"", b"\0\0\0\0", [], [], [], b"", [])),
])
def test_empty_ranges(start, end, expected):
    site = make()
    assert site.artifacts(start, end, **LIMITS) == expected
    assert site.artifacts(start, end, include_facts=True, **LIMITS) == expected + ([], [], [], [])


@pytest.mark.parametrize("args, kw, error, text", [
    ((2, 1), {}, ValueError, "tiles 2..1 are not a range of the 4 tiles the site was assigned over"),
    ((0, 5), {}, ValueError, "tiles 0..5 are not a range of the 4 tiles the site was assigned over"),
    ((0, 1), {"include_facts": 1}, TypeError, "argument 'include_facts': 'int' object cannot be converted to 'PyBool'"),
    ((0, 1), {"max_metadata_bytes": 2 ** 32}, OverflowError, None),
    ((-1, 1), {}, OverflowError, None),
])
def test_argument_and_range_refusals(args, kw, error, text):
    with pytest.raises(error) as e:
        make().artifacts(*args, **dict(LIMITS, **kw))
    if text is not None:
        assert str(e.value) == text


def test_missing_limit():
    with pytest.raises(TypeError):
        make().artifacts(0, 1, max_total_bytes=1, max_metadata_bytes=1, max_meshes=1)


def test_limit_failures_name_the_lowest_tile():
    site = make()
    present, _ = site.identity(0, 4)
    failing = [k for k in range(4) if present[k]]
    ids = ["t00", "t01", "t10", "t11"]
    with pytest.raises(ValueError) as e:
        site.artifacts(0, 4, **dict(LIMITS, max_total_bytes=1200))
    assert str(e.value).startswith(f"tile {ids[failing[0]]}: ")
    with pytest.raises(ValueError) as e:
        site.artifacts(failing[1], 4, **dict(LIMITS, max_total_bytes=1200))
    assert str(e.value).startswith(f"tile {ids[failing[1]]}: ")
    with pytest.raises(ValueError) as e:
        site.artifacts(0, 4, **dict(LIMITS, max_metadata_bytes=10))
    assert str(e.value) == f"tile {ids[failing[0]]}: the frame metadata exceeds the server's maxMetadataBytes"


def test_ground_cap_behind_the_tile_id():
    tri = [0, 1, 2] * 500001
    terrain = json.dumps({"g": {"coordinates": [-200, -200, 0, 2000, -200, 0, 2000, 2000, 1, -200, 2000, 1],
                                "indices": tri}})
    with pytest.raises(ValueError) as e:
        make(ground_geometry=terrain).artifacts(0, 1, **LIMITS)
    assert str(e.value) == "tile t00: ground_geometry has 500001 triangles, exceeding the 500000 cap"


# ---- facade_archive ----

def frame_of_size(n):
    """A byte string of n bytes that compresses: the kernel never decodes the frame."""
    return (MAGIC + bytes(range(256)) * (n // 256 + 1))[:n]


def raw_deflate(data, wbits=-15):
    c = zlib.compressobj(6, zlib.DEFLATED, wbits)
    return c.compress(data) + c.flush()


class Recorder:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, frame):
        self.calls.append(frame)
        return raw_deflate(frame) if self.result is None else self.result


def test_facade_archive_below_the_threshold():
    site = make()
    frame = frame_of_size(262143)
    rec = Recorder()
    r = site.facade_archive(frame, deflater=rec)
    assert list(r) == ["archive", "artifact_digest", "content_digest", "encoding"]
    assert rec.calls == [] and r["encoding"] == "zip-store"
    info, data = entry(r["archive"])
    assert info.compress_type == zipfile.ZIP_STORED and data == frame
    assert r["artifact_digest"] == hashlib.sha256(r["archive"]).hexdigest()
    assert r["content_digest"] == content_digest(frame)
    assert site.facade_archive(frame) == r and site.facade_archive(frame, deflater=None) == r


def test_facade_archive_with_the_host_deflater():
    site = make()
    frame = frame_of_size(262144)
    rec = Recorder()
    r = site.facade_archive(frame, deflater=rec)
    assert len(rec.calls) == 1 and rec.calls[0] is frame
    assert r["encoding"] == "zip-deflate"
    info, data = entry(r["archive"])
    assert data == frame and info.compress_type == zipfile.ZIP_DEFLATED
    # The entry's data is the deflater's stream, as returned.
    stream = raw_deflate(frame)
    assert r["archive"][30 + len("geometry.qlbf"):][:len(stream)] == stream
    for wrap in (bytearray, list):
        assert site.facade_archive(frame, deflater=lambda f: wrap(raw_deflate(f))) == r


def test_facade_archive_without_a_deflater():
    frame = frame_of_size(262144)
    r = make().facade_archive(frame)
    info, data = entry(r["archive"])
    assert r["encoding"] == "zip-deflate" and data == frame
    assert r["content_digest"] == content_digest(frame)


class Boom(Exception):
    pass


def boom(frame):
    raise Boom("no")


@pytest.mark.parametrize("deflater, error, text", [
    (boom, Boom, "no"),
    (lambda f: "text", TypeError, None),
    (lambda f: b"garbage", ValueError, "raw DEFLATE bytes do not inflate to the frame"),
    (lambda f: zlib.compress(f), ValueError, "raw DEFLATE bytes do not inflate to the frame"),
    (lambda f: raw_deflate(f[:-1] + b"x"), ValueError, "raw DEFLATE bytes do not inflate to the frame"),
    (lambda f: raw_deflate(f) + b"\0", ValueError, "raw DEFLATE bytes do not inflate to the frame"),
])
def test_facade_archive_refusals(deflater, error, text):
    with pytest.raises(error) as e:
        make().facade_archive(frame_of_size(262144), deflater=deflater)
    if text is not None:
        assert str(e.value) == text


# The frame is passed as given: bytes that are no geometry frame are archived like any other.
@pytest.mark.parametrize("frame", [
    b"junk" * 16,
    b"",
    None,  # a frame with one byte cut off the end
    geometry_frames.frame(2, {"a": 0}, [(1, geometry_frames.U8, b"x")]),  # another frame family
])
def test_facade_archive_archives_any_bytes(frame):
    if frame is None:
        frame = geometry_frames.frame(1, {"a": 0}, [(1, geometry_frames.U8, bytes(952))])[:-1]
    calls = []
    r = make().facade_archive(frame, deflater=calls.append)
    info, data = entry(r["archive"])
    assert calls == [] and r["encoding"] == "zip-store" and data == frame
    assert r["artifact_digest"] == hashlib.sha256(r["archive"]).hexdigest()
    assert r["content_digest"] == content_digest(frame)
    big = frame + b"\0" * 262144  # from the threshold on, the host's deflater is asked for it
    rec = Recorder()
    r = make().facade_archive(big, deflater=rec)
    assert len(rec.calls) == 1 and rec.calls[0] is big
    assert r["encoding"] == "zip-deflate" and entry(r["archive"])[1] == big


@pytest.mark.parametrize("frame", [bytearray(b"QLBF"), memoryview(b"QLBF"), "QLBF"])
def test_facade_archive_takes_bytes_only(frame):
    with pytest.raises(TypeError) as e:
        make().facade_archive(frame)
    assert str(e.value).startswith("argument 'frame': ")
