"""Daylight-points frames (family 7) built in Python from a small model, independently of the
module: 26 sections by role, metadata keys in the writer's order.

Model: {"layout", "legend", "buildings", "warnings", "chunk" (dict or None), "groups": [
  {"key", "building" (index or None), "has_rooms", "mean", "mean_all" (float or None),
   "rooms": [{"id", "name", "sensors", "stats" (8 floats or None)}],
   "sensors": [{"df" (float or None), "x", "y", "z", "room" (index within the group or None),
                "sc", "base", "raw"}]}]}
"""

import decimal
import json
import math
import struct

import geometry_frames as gf

NAN = float("nan")
NAN_BITS = struct.pack("<Q", 0x7FF8000000000000)

DTYPES = {1: gf.F32, 2: gf.U8, 3: gf.F64, 4: gf.F64, 5: gf.F64, 6: gf.U16, 7: gf.U64, 8: gf.U8, 9: gf.U32,
          10: gf.U8, 11: gf.F64, 12: gf.U32, 13: gf.U8, 14: gf.U32, 15: gf.U8, 16: gf.U32, 17: gf.U32,
          18: gf.F64, 19: gf.U8, 20: gf.U32, 21: gf.U32, 22: gf.U8, 23: gf.U32, 24: gf.F64, 25: gf.F64,
          26: gf.F64}


def opt_f64(values):
    """f64 column where None (or NaN) is the canonical quiet NaN."""
    out = b""
    for v in values:
        out += NAN_BITS if v is None or (isinstance(v, float) and math.isnan(v)) else struct.pack("<d", v)
    return out


def rendered(x):
    """The rendered number text: '.0' on integral values, positional for 1e-5 <= |x| < 1e16,
    otherwise d[.ddd]e±X."""
    if isinstance(x, int) and not isinstance(x, bool):
        return str(x)
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    t = decimal.Decimal(repr(abs(x))).as_tuple()
    all_digits = "".join(map(str, t.digits))
    n = len(all_digits) + t.exponent  # x = 0.d1d2... * 10^n
    digits = all_digits.lstrip("0")
    n -= len(all_digits) - len(digits)
    digits = digits.rstrip("0")
    if -4 <= n <= 16:
        if n <= 0:
            return sign + "0." + "0" * (-n) + digits
        if n >= len(digits):
            return sign + digits + "0" * (n - len(digits)) + ".0"
        return sign + digits[:n] + "." + digits[n:]
    e = n - 1
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return "%s%se%s%d" % (sign, mant, "+" if e >= 0 else "-", abs(e))


def legend_text(v):
    return str(v) if isinstance(v, int) else rendered(v)


def metadata_text(model, n, g, r):
    parts = [
        '"schemaVersion":1',
        '"layout":%s' % json.dumps(model["layout"]),
        '"sensorCount":%d' % n,
        '"groupCount":%d' % g,
        '"roomCount":%d' % r,
        '"buildingCount":%d' % len(model.get("buildings", [])),
        '"warningCount":%d' % len(model.get("warnings", [])),
        '"legend":[%s,%s]' % tuple(legend_text(v) for v in model.get("legend", [0, 100])),
    ]
    chunk = model.get("chunk")
    if chunk is not None:
        parts.append(
            '"chunk":{"start":%d,"end":%d,"total":%d,"count":%d,"freeCount":%d,'
            '"windowArea":%s,"floorArea":%s,"rhoAvg":%s,"sumSc":%s}'
            % (chunk["start"], chunk["end"], chunk["total"], chunk["count"], chunk["freeCount"],
               rendered(float(chunk["windowArea"])), rendered(float(chunk["floorArea"])),
               rendered(float(chunk["rhoAvg"])), rendered(float(chunk["sumSc"]))))
    return "{" + ",".join(parts) + "}"


def sections(model):
    """(metadata text, {role: payload}) of the model."""
    groups = model["groups"]
    chunk = model.get("chunk") is not None
    sensors = [s for grp in groups for s in grp["sensors"]]
    rooms = [room for grp in groups for room in grp["rooms"]]
    n, g, r = len(sensors), len(groups), len(rooms)
    bits = bytearray((n + 7) // 8)
    df = b""
    codes = []
    room_start = 0
    for grp in groups:
        for s in grp["sensors"]:
            k = len(codes)
            if s["df"] is None:
                df += b"\0\0\0\0"
            else:
                df += struct.pack("<f", s["df"])
                bits[k // 8] |= 1 << (k % 8)
            codes.append(0xFFFF if s.get("room") is None else room_start + s["room"])
        room_start += len(grp["rooms"])
    sensor_offsets = [0]
    room_offsets = [0]
    for grp in groups:
        sensor_offsets.append(sensor_offsets[-1] + len(grp["sensors"]))
        room_offsets.append(room_offsets[-1] + len(grp["rooms"]))
    keys = gf.text_table([grp["key"] for grp in groups])
    ids = gf.text_table([room["id"] for room in rooms])
    names = gf.text_table([room["name"] for room in rooms])
    warnings = gf.text_table(model.get("warnings", []))
    buildings = gf.text_table(model.get("buildings", []))
    stats = b"".join(opt_f64(room.get("stats") or [None] * 8) for room in rooms)
    out = {
        1: df, 2: bytes(bits),
        3: gf.f64(*[s["x"] for s in sensors]), 4: gf.f64(*[s["y"] for s in sensors]),
        5: gf.f64(*[s["z"] for s in sensors]), 6: gf.u16(*codes), 7: gf.u64(*sensor_offsets),
        8: keys[0], 9: keys[1], 10: bytes(1 if grp["has_rooms"] else 0 for grp in groups),
        11: opt_f64([v for grp in groups for v in (grp.get("mean"), grp.get("mean_all"))]),
        12: gf.u32(*room_offsets), 13: ids[0], 14: ids[1], 15: names[0], 16: names[1],
        17: gf.u32(*[room["sensors"] for room in rooms]), 18: stats, 19: warnings[0], 20: warnings[1],
        21: gf.u32(*[grp["building"] for grp in groups]) if model["layout"] == "buildings" else b"",
        22: buildings[0], 23: buildings[1],
        24: gf.f64(*[s["sc"] for s in sensors]) if chunk else b"",
        25: opt_f64([s.get("base") for s in sensors]) if chunk else b"",
        26: opt_f64([s.get("raw") for s in sensors]) if chunk else b"",
    }
    return metadata_text(model, n, g, r), out


def assemble(metadata, payloads, dtypes=None, family=7):
    dtypes = dtypes or {}
    return gf.frame(family, metadata, [(role, dtypes.get(role, DTYPES[role]), payloads[role]) for role in sorted(payloads)])


def frame(model):
    md, payloads = sections(model)
    return assemble(md, payloads)


def sensor(df=0.5, x=1.0, y=2.0, z=0.75, room=None, **chunk_columns):
    s = {"df": df, "x": x, "y": y, "z": z, "room": room}
    s.update(chunk_columns)
    return s


def room(id_, sensors, name="Room", stats=(1.5, 1.25, 0.5, 3.0, 40.0, 2.0, 20.0, 0.25)):
    return {"id": id_, "name": name, "sensors": sensors, "stats": list(stats) if stats is not None else None}


def floors_model():
    """Two floors: one with two rooms and three sensors (one in no room), one without rooms."""
    return {
        "layout": "floors",
        "legend": [0, 100],
        "groups": [
            {"key": "L1", "has_rooms": True, "mean": 1.5, "mean_all": 1.25,
             "rooms": [room("r1", 1), room("r2", 1, name="Kitchen")],
             "sensors": [sensor(0.1235, room=0), sensor(2.5, room=1), sensor(3.0)]},
            {"key": "L2", "has_rooms": False, "mean": None, "mean_all": None, "rooms": [],
             "sensors": [sensor(1.0), sensor(0.0)]},
        ],
    }


def chunk_model():
    """One floor's sensors 10..13 of 20: one with a df, one with a df-base."""
    return {
        "layout": "floors",
        "legend": [0, 100],
        "chunk": {"start": 10, "end": 12, "total": 20, "count": 2, "freeCount": 1, "windowArea": 3.5,
                  "floorArea": 50.0, "rhoAvg": 0.5, "sumSc": 12.25},
        "groups": [
            {"key": "L1", "has_rooms": True, "mean": None, "mean_all": None,
             "rooms": [room("r1", 0, stats=(None, None, None, None, None, 2.0, 20.0, 0.25))],
             "sensors": [sensor(0.5, room=0, sc=1.0, base=None, raw=0.4),
                         sensor(None, sc=2.0, base=0.75, raw=None)]},
        ],
    }
