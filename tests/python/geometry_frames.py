"""Geometry-document frames built byte by byte with `struct`, independently of the module.

A QLBF frame: a 32-byte header (magic, version 1, family, zero flags and reserved field,
metadata length u32, section count u32, total length u64), one 32-byte table entry per section
(role u16, dtype u8, zero u8, zero u32, element count u64, data offset u64, byte length u64),
the metadata padded with zeros to a multiple of 8, then each section's bytes padded likewise.
"""

import json
import struct

MAGIC = b"QLBF\r\n\x1a\n"
DTYPE_SIZE = {1: 1, 2: 4, 3: 4, 4: 4, 5: 8, 6: 8, 7: 2, 8: 2, 9: 2}
U8, U32, F32, F64, U64, U16 = 1, 2, 4, 5, 6, 9


def _pad8(b):
    return b + b"\0" * (-len(b) % 8)


def pack(fmt, values):
    values = list(values)
    return struct.pack("<%d%s" % (len(values), fmt), *values)


def f32(*v):
    return pack("f", v)


def f64(*v):
    return pack("d", v)


def u32(*v):
    return pack("I", v)


def u64(*v):
    return pack("Q", v)


def u16(*v):
    return pack("H", v)


def metadata_bytes(metadata):
    if isinstance(metadata, (bytes, bytearray)):
        return bytes(metadata)
    if isinstance(metadata, str):
        return metadata.encode()
    return json.dumps(metadata, separators=(",", ":"), ensure_ascii=False).encode()


def frame(family, metadata, sections):
    """sections: (role, dtype, payload bytes) in table order; counts follow from the dtype."""
    md = metadata_bytes(metadata)
    n = len(sections)
    pos = 32 + 32 * n + len(_pad8(md))
    table = []
    data = []
    at = pos
    for role, dtype, payload in sections:
        size = DTYPE_SIZE[dtype]
        assert len(payload) % size == 0
        table.append(struct.pack("<HBBIQQQ", role, dtype, 0, 0, len(payload) // size, at, len(payload)))
        data.append(_pad8(payload))
        at += len(data[-1])
    table = b"".join(table)
    data = b"".join(data)
    total = pos + len(data)
    header = MAGIC + struct.pack("<HHHHIIQ", 1, family, 0, 0, len(md), n, total)
    return header + table + _pad8(md) + data


def schema1(metadata, coordinates=b"", indices=b"", instances=None, instance_dtype=F32, family=1):
    """A schema-1 document: coordinates (f32) and indices (u32), optional instance values."""
    sections = [(1, F32, coordinates), (2, U32, indices)]
    if instances is not None:
        sections.append((3, instance_dtype, instances))
    return frame(family, metadata, sections)


# Schema 2: role -> (dtype, empty payload). Offset columns hold a single 0 when empty.
ROLE_DTYPES = {
    1: F32, 2: U32, 3: F32, 4: U8, 5: U64, 6: U64, 7: U8, 8: U32, 9: U8, 10: U32,
    11: U8, 12: U32, 13: U8, 14: U32, 15: U64, 16: U8, 17: U8, 18: U32, 19: U8, 20: U32,
    21: U32, 22: F64, 23: U8, 24: U16, 25: U16,
}
_SINGLE_ZERO = {5: u64(0), 6: u64(0), 8: u32(0), 10: u32(0), 12: u32(0), 14: u32(0), 15: u64(0), 18: u32(0), 20: u32(0)}


def text_table(texts):
    """(bytes column, u32 end-offset column) of a string table."""
    parts = [t.encode() if isinstance(t, str) else t for t in texts]
    offsets = [0]
    for p in parts:
        offsets.append(offsets[-1] + len(p))
    return b"".join(parts), u32(*offsets)


def schema2_metadata(mesh_groups=(), mesh_count=0, source_groups=(), source_count=0, instances=None, sensors=None,
                     **extra):
    md = {
        "meshCount": mesh_count,
        "meshGroups": list(mesh_groups),
        "schemaVersion": 2,
        "sourceEntryCount": source_count,
        "sourceGroups": list(source_groups),
    }
    if instances is not None:
        md["instances"] = instances
    if sensors is not None:
        md["sensors"] = sensors
    md.update(extra)
    return md


def schema2(metadata, sections=None, dtypes=None, family=1):
    """A 25-section document: `sections` maps a role to its payload (defaults: the empty form),
    `dtypes` overrides a role's dtype."""
    sections = sections or {}
    dtypes = dtypes or {}
    out = []
    for role in range(1, 26):
        payload = sections.get(role, _SINGLE_ZERO.get(role, b""))
        out.append((role, dtypes.get(role, ROLE_DTYPES[role]), payload))
    return frame(family, metadata, out)
