"""A plain Python statement of tree record normalisation, for differential tests and benchmarks.

It follows the rules of the native kernel step by step, without any attempt at speed: the HSTORE
reader walks characters, tags are a dict, numbers are read with a regular expression and float().
`dumps` writes the plain JSON text (compact, shortest round-trip numbers with ".0" on integral
floats, positional for decimal exponents -5..15).
"""
import math
import re
from decimal import Decimal

WHITE_SPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
NUMBER = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)\Z",
                    re.IGNORECASE | re.ASCII)

GENUS_DEFAULTS = [
    ("abies", 13.0, 0.3), ("acer", 12.0, 0.65), ("acer_campestre", 9.0, 0.7),
    ("acer_pseudoplatanus", 13.0, 0.65), ("aesculus", 11.0, 0.85), ("ailanthus", 14.0, 0.85),
    ("alnus", 12.0, 0.55), ("amelanchier", 6.0, 0.85), ("betula", 12.0, 0.4), ("carpinus", 8.0, 0.45),
    ("catalpa", 10.0, 0.85), ("cedrus", 14.0, 0.85), ("celtis", 11.0, 0.85), ("cercis", 6.0, 0.85),
    ("chamaecyparis", 11.0, 0.3), ("corylus", 9.0, 0.5), ("crataegus", 6.0, 0.85), ("cupressus", 12.0, 0.25),
    ("fagus", 15.0, 0.75), ("fraxinus", 13.0, 0.85), ("ginkgo", 11.0, 0.55), ("gleditsia", 13.0, 0.75),
    ("juglans", 13.0, 0.85), ("koelreuteria", 7.0, 0.85), ("larix", 18.0, 0.45), ("liquidambar", 12.0, 0.55),
    ("liriodendron", 14.0, 0.45), ("magnolia", 7.0, 0.85), ("malus", 6.0, 0.85), ("metasequoia", 18.0, 0.25),
    ("olea", 6.0, 0.95), ("ostrya", 8.0, 0.55), ("parrotia", 6.0, 0.85), ("paulownia", 9.0, 0.95),
    ("phoenix", 11.0, 0.6), ("picea", 14.0, 0.35), ("pinus", 13.0, 0.55), ("platanus", 14.0, 0.85),
    ("populus", 18.0, 0.45), ("prunus", 6.0, 0.85), ("pyrus", 7.0, 0.55), ("quercus", 14.0, 0.95),
    ("quercus_palustris", 16.0, 0.7), ("quercus_rubra", 16.0, 0.85), ("robinia", 13.0, 0.55),
    ("salix", 16.0, 0.85), ("sorbus", 7.0, 0.55), ("styphnolobium", 12.0, 0.85), ("taxus", 8.0, 0.35),
    ("tetradium", 9.0, 0.85), ("thuja", 8.0, 0.35), ("tilia", 14.0, 0.65), ("ulmus", 13.0, 0.8),
    ("washingtonia", 14.0, 0.25), ("zelkova", 12.0, 0.85),
]
GENUS = {}
for _name, _h, _r in GENUS_DEFAULTS:
    GENUS.setdefault(_name, (_h, _r))
ALIASES = {"sophora": "styphnolobium", "styphlonobium": "styphnolobium"}


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def loads_int(text):
    """json.loads' integer hook: 64-bit integers stay integers, larger ones become floats."""
    v = int(text)
    return v if -(1 << 63) <= v < (1 << 64) else float(v)


def read_number(text):
    return float(text) if NUMBER.match(text) else None


def render(x):
    if not math.isfinite(x):
        return "null"
    sign, digits, exp = Decimal(repr(x)).as_tuple()
    ds = "".join(map(str, digits)).rstrip("0") or "0"
    exp += len("".join(map(str, digits))) - len(ds)
    point = len(ds) + exp  # x = 0.ds * 10^point
    neg = "-" if sign else ""
    if ds == "0":
        return neg + "0.0"
    if -4 <= point <= 16:
        if point <= 0:
            return neg + "0." + "0" * (-point) + ds
        if point >= len(ds):
            return neg + ds + "0" * (point - len(ds)) + ".0"
        return neg + ds[:point] + "." + ds[point:]
    e = point - 1
    mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return f"{neg}{mant}e{'+' if e >= 0 else '-'}{abs(e)}"


def plain_decimal(x):
    """Shortest digits, positional, '.0' added when there is no point."""
    text = format(Decimal(repr(x)), "f")
    if not any(c in text for c in ".eE"):
        text += ".0"
    return text


def dump_string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif c < 0x20:
            out.append({8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r"}.get(c, f"\\u{c:04x}"))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def dumps(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return render(v)
    if isinstance(v, str):
        return dump_string(v)
    if isinstance(v, list):
        return "[" + ",".join(dumps(x) for x in v) + "]"
    return "{" + ",".join(dump_string(k) + ":" + dumps(x) for k, x in v.items()) + "}"


def python_str(v):
    if v is None:
        return "None"
    if v is True:
        return "True"
    if v is False:
        return "False"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return plain_decimal(v)
    if isinstance(v, str):
        return v
    return dumps(v)


def lower(s):
    return s.lower()


def hstore_quoted(chars, start):
    i = start
    while i < len(chars) and chars[i] != '"':
        if chars[i] == "=":
            return None
        i += 1
    if i >= len(chars):
        return None
    i += 1
    token = []
    while i < len(chars):
        c = chars[i]
        if c == '"':
            return "".join(token), i + 1
        if c == "\\" and i + 1 < len(chars):
            token.append(chars[i + 1])
            i += 2
            continue
        token.append(c)
        i += 1
    return None


def hstore_parse(text):
    out = {}
    pos = 0
    n = len(text)

    def skip(p):
        while p < n and text[p] in WHITE_SPACE:
            p += 1
        return p

    while True:
        key = hstore_quoted(text, pos)
        if key is None:
            break
        pos = skip(key[1])
        if text[pos:pos + 2] == "=>":
            pos = skip(pos + 2)
            if pos < n and text[pos] == '"':
                value = hstore_quoted(text, pos)
                if value is None:
                    break
                out[key[0]] = value[0]
                pos = value[1]
            elif n - pos >= 4 and text[pos:pos + 4] == "NULL":
                pos += 4
        if pos >= n:
            break
    return out


def parse_meters(v):
    if not isinstance(v, str) or not v:
        return None
    s = lower(v).replace("meter", "").replace("m", "").replace(" ", "")
    return read_number(s.strip(WHITE_SPACE))


def one_decimal(x):
    return float("%.1f" % x) if math.isfinite(x) else None


def id_text(v):
    if v is True:
        return "True"
    if v is False or v is None:
        return None
    if is_num(v):
        return python_str(v) if v != 0 else None
    if isinstance(v, str):
        return v or None
    return None


def parts(feature):
    props = {}
    geometry = None
    if isinstance(feature, dict):
        if isinstance(feature.get("properties"), dict):
            props = feature["properties"]
        geometry = feature.get("geometry")
    return props, ({} if geometry is None else geometry)


def osm_feature(feature):
    props, geometry = parts(feature)
    other = props.get("other_tags")
    tags = hstore_parse(other) if isinstance(other, str) else {}
    tags.update(props)
    name = None
    for key in ("genus", "species", "taxon"):
        v = tags.get(key)
        if isinstance(v, str):
            words = [w for w in re.split(f"[{WHITE_SPACE}]+", v) if w]
            if words:
                name = lower(words[0])
                name = ALIASES.get(name, name)
                break
    row = GENUS.get(name) if name is not None else None
    crown_tag = parse_meters(tags.get("diameter_crown"))
    h = parse_meters(tags.get("height"))
    c = parse_meters(tags.get("circumference"))
    if h is not None and h > 0:
        height, source, conf = h, "osm:height", "high"
    elif crown_tag is not None and crown_tag > 0:
        height, source, conf = crown_tag * 0.9, "osm:diameter_crown", "medium"
    elif c is not None and c > 0:
        height, source, conf = min(max(c / math.pi * 4, 3.0), 35.0), "osm:circumference", "medium"
    elif row is not None:
        height, source, conf = row[0], f"genus:{name}", "medium"
    else:
        height, source, conf = 6.0, "default", "low"
    if crown_tag is not None and crown_tag > 0:
        crown = crown_tag
    else:
        crown = min((row[1] if row else 0.7) * height, 15.0)
    ident = id_text(props.get("osm_id"))
    if ident is None:
        ident = id_text(props.get("@id"))
    return {
        "type": "Feature",
        "id": f"node/{ident if ident is not None else '0'}",
        "geometry": geometry,
        "properties": {
            "natural": tags.get("natural", "tree"),
            "height_m": one_decimal(height),
            "diameter_m": one_decimal(crown),
            "height_source": source,
            "height_confidence": conf,
            "height": tags.get("height"),
            "circumference": tags.get("circumference"),
            "diameter_crown": tags.get("diameter_crown"),
            "leaf_type": tags.get("leaf_type"),
            "leaf_cycle": tags.get("leaf_cycle"),
            "species": tags.get("species"),
            "genus": name,
            "source": tags.get("source"),
        },
    }


def fallback_id(geometry):
    target = geometry["coordinates"] if isinstance(geometry, dict) and "coordinates" in geometry else geometry
    h = 0xCBF29CE484222325
    for b in dumps(target).encode():
        h = ((h ^ b) * 0x10000193) & 0xFFFFFFFFFFFFFFFF
    n = ((h >> 32) ^ h) & 0xFFFFFFFF & 0x7FFFFFFF
    return f"unknown-{n}"


def measurement(present, v):
    if not present or v is None or v is False:
        return None
    if v is True:
        return "True"
    if is_num(v):
        return python_str(v) if v > 0 else None
    if isinstance(v, str):
        x = read_number(v.strip(WHITE_SPACE))
        if x is None or x > 0:
            return v
        return None
    return dumps(v)


def overlay_feature(feature, source, prefix):
    props, geometry = parts(feature)
    sid = props.get("source_id")
    text = python_str(sid) if sid is not None else ""
    if not text:
        text = fallback_id(geometry)
    return {
        "type": "Feature",
        "id": f"{prefix}/{text}",
        "geometry": geometry,
        "properties": {
            "natural": "tree",
            "leaf_type": None,
            "leaf_cycle": None,
            "height": measurement("height" in props, props.get("height")),
            "circumference": None,
            "diameter_crown": measurement("diameter_crown" in props, props.get("diameter_crown")),
            "species": props.get("species"),
            "source": source,
        },
    }


class NotFeatureCollection(ValueError):
    pass


def normalize(fc, source, id_prefix=None):
    if not source:
        raise ValueError('tree `source` must not be empty; pass "osm" for the world FlatGeobuf')
    if not isinstance(fc, dict):
        raise ValueError("tree input must be a FeatureCollection object with a `features` array")
    features = fc.get("features")
    if features is None:
        features = []
    if not isinstance(features, list):
        raise ValueError("tree input must be a FeatureCollection object with a `features` array")
    if source == "osm":
        out = [osm_feature(f) for f in features]
    else:
        prefix = id_prefix or "city"
        out = [overlay_feature(f, source, prefix) for f in features]
    return {"type": "FeatureCollection", "features": out}
