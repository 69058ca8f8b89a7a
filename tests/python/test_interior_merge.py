import json
import math
import struct

import pytest

import quenlor_core as q

# ---------------------------------------------------------------- small writers of the worker's JSON


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def whole_floor(*dfs):
    return dumps({"output": [{"x": float(k), "y": 0.5, "z": 3.0, "df": d} for k, d in enumerate(dfs)],
                  "min-legend": 0, "max-legend": 100})


def result(floors, warnings=None, extra=None, floors_key="floors"):
    # floors: list of (key, raw text); written in order, whitespace as given inside each text
    body = "{" + ",".join(json.dumps(k) + ":" + t for k, t in floors) + "}"
    members = [('"model"', '"daylight-factor"'), ('"' + floors_key + '"', body)]
    if warnings is not None:
        members.append(('"warnings"', dumps(warnings)))
    for k, v in (extra or []):
        members.append((json.dumps(k), v))
    return ("{" + ",".join(k + ":" + v for k, v in members) + "}").encode()


def part(key, floors=None, floor_keys=(), rng=None, building_floors=None):
    p = {"key": key, "floors": floors, "floor_keys": list(floor_keys), "sensors": 0}
    if rng is not None:
        p["range"] = list(rng)
    if building_floors is not None:
        p["building_floors"] = [{"building": b, "floors": list(range(len(ks))), "keys": list(ks)}
                                for b, ks in building_floors]
    return p


def plan(*parts, tier="floors"):
    return dumps({"tier": tier, "target": 10, "total_sensors": 0, "parts": list(parts), "unsplit_reason": None,
                  "notes": []})


def merged(p, results):
    return q.daylight_merge(p, results)


# ---------------------------------------------------------------- one part

A = whole_floor(1.5, 2.25)
B = whole_floor(0.125)


def test_one_part_is_copied_unchanged():
    r = b'{ "floors" : {"0": ' + A.encode() + b'} , "warnings": ["a", "b"],\n "z": 1 }'
    assert merged(plan(part("part0", [0], ["0"])), [r]) == r
    # a whole request is not checked against floor keys
    r2 = b'{"floors":{"9":1}}'
    assert merged(plan(part("part0")), [r2]) == r2


def test_one_part_repeated_warnings_rewritten():
    r = b'{ "floors" : {"0": [1, 2]} , "warnings": ["a", "b", "a"], "\\u0061b": 1 }'
    assert merged(plan(part("part0", [0], ["0"])), [r]) == b'{"floors":{"0": [1, 2]},"warnings":["a","b"],"ab":1}'


@pytest.mark.parametrize("r, message", [
    (b"[]", "part part0 is not a JSON object: invalid type: sequence, expected a JSON object at line 1 column 0"),
    (b'{"floors":{"0":1},"warnings":[1]}', "part part0: warnings is not a list of strings"),
    (b'{"floors":{"1":1}}', 'part part0: the result answers floors ["1"], the plan expects ["0"]'),
    (b'{"x":1}', "part part0: the result has no floors map"),
    (b'{"floors":[]}', "part part0: floors is not an object"),
])
def test_one_part_refusals(r, message):
    with pytest.raises(ValueError) as e:
        merged(plan(part("part0", [0], ["0"])), [r])
    assert str(e.value) == message


def test_one_part_not_an_object_even_without_warnings():
    with pytest.raises(ValueError, match=r"^part part0 is not a JSON object: "):
        merged(plan(part("part0")), [b"5"])


# ---------------------------------------------------------------- whole floors of several parts

P2 = plan(part("part0", [0], ["A"]), part("part1", [1], ["B"]))


def test_two_parts_whole_floors():
    r0 = result([("A", A)], extra=[("grid", "[1, 2]")])
    r1 = result([("B", B)], warnings=["w"], extra=[("grid", "[1, 2]")])
    out = merged(P2, [r0, r1])
    assert out == ('{"model":"daylight-factor","floors":{"A":%s,"B":%s},"warnings":["w"],"grid":[1, 2]}' % (A, B)).encode()
    # the merged list empty: no warnings member unless the first part had one
    out = merged(P2, [result([("A", A)]), result([("B", B)], warnings=[])])
    assert b"warnings" not in out
    out = merged(P2, [result([("A", A)], warnings=[]), result([("B", B)])])
    assert out.endswith(b',"warnings":[]}')


def test_escaped_keys_come_back_plain_and_values_keep_bytes():
    r0 = b'{"flo\\u006frs":{"\\u0041":{"output": []}},"\\u0001":1}'
    r1 = b'{"floors":{"B":2},"\\u0001":1}'
    assert merged(P2, [r0, r1]) == b'{"floors":{"A":{"output": []},"B":2},"\\u0001":1}'


@pytest.mark.parametrize("results, message", [
    ([result([("A", A)], extra=[("g", "[1,2]")]), result([("B", B)], extra=[("g", "[1, 2]")])],
     "part part1: keys other than floors and warnings differ from part part0"),
    ([result([("A", A)]), result([("B", B)], extra=[("g", "1")])],
     "part part1: keys other than floors and warnings differ from part part0"),
    ([result([("A", A), ("B", B)]), result([("B", B)])],
     'part part0: the result answers floors ["A", "B"], the plan expects ["A"]'),
    ([result([("A", A)]), b'{"floors":{"B":1},"warnings":null}'], "part part1: warnings is not a list of strings"),
])
def test_floor_refusals(results, message):
    with pytest.raises(ValueError) as e:
        merged(P2, results)
    assert str(e.value) == message


def test_plan_checks():
    with pytest.raises(ValueError, match=r"^the plan has no parts$"):
        merged(plan(), [])
    with pytest.raises(ValueError, match=r"^the plan has 2 parts, 1 results were given$"):
        merged(P2, [b"{}"])
    with pytest.raises(ValueError, match=r"^part part1 is a whole request, not a floor part$"):
        merged(plan(part("part0", [0], ["A"]), part("part1")), [result([("A", A)]), b"{}"])
    with pytest.raises(ValueError, match=r"^EOF while parsing a value at line 1 column 0$"):
        merged("", [])
    with pytest.raises(TypeError):
        merged(P2, "ab")
    with pytest.raises(TypeError):
        merged(P2, [b"{}", "{}"])
    with pytest.raises(TypeError):
        merged(P2, [b"{}", bytearray(b"{}")])


def test_floor_in_other_order_and_range_part_copied_whole():
    p = plan(part("part0", [0, 1], ["A", "B"]), part("part1", [2], ["C"], rng=(0, 5)))
    with pytest.raises(ValueError, match=r'answers floors \["B", "A"\], the plan expects \["A", "B"\]'):
        merged(p, [result([("B", B), ("A", A)]), result([("C", A)])])
    out = merged(p, [result([("A", A), ("B", B)]), result([("C", A)])])
    assert json.loads(out)["floors"] == {"A": json.loads(A), "B": json.loads(B), "C": json.loads(A)}


# ---------------------------------------------------------------- buildings tier


def bresult(buildings, warnings=None, extra=(), before=()):
    # buildings: list of (id, [(floor key, text)])
    members = [(json.dumps(k), v) for k, v in before]
    members.append(('"buildings"', "{" + ",".join(
        json.dumps(b) + ':{"floors":{' + ",".join(json.dumps(k) + ":" + t for k, t in fl) + '},"extra":1}'
        for b, fl in buildings) + "}"))
    if warnings is not None:
        members.append(('"warnings"', dumps(warnings)))
    members += [(json.dumps(k), v) for k, v in extra]
    return ("{" + ",".join(k + ":" + v for k, v in members) + "}").encode()


BP = plan(part("part0", building_floors=[("A", ["0", "1"])]),
          part("part1", building_floors=[("A", ["2"]), ("B", ["0"])]), tier="buildings")


def test_buildings_merge():
    r0 = bresult([("A", [("0", A), ("1", B)]), ("B", []), ("C", [])], before=[("model", '"df"')])
    r1 = bresult([("A", [("2", B)]), ("B", [("0", A)]), ("C", [])], warnings=["x", "y", "x"], before=[("model", '"df"')])
    out = merged(BP, [r0, r1])
    assert out == ('{"model":"df","buildings":{"A":{"floors":{"0":%s,"1":%s,"2":%s}},"B":{"floors":{"0":%s}},'
                   '"C":{"floors":{}}},"warnings":["x","y"]}' % (A, B, B, A)).encode()
    # "warnings" after "buildings" in the first part keeps its place
    r0w = bresult([("A", [("0", A), ("1", B)]), ("B", []), ("C", [])], warnings=[], extra=[("z", "[ 1 ]")])
    r1w = bresult([("A", [("2", B)]), ("B", [("0", A)]), ("C", [])], warnings=["y"], extra=[("z", "[ 1 ]")])
    assert merged(BP, [r0w, r1w]).endswith(b'"warnings":["y"],"z":[ 1 ]}')


@pytest.mark.parametrize("r0, r1, message", [
    (bresult([("A", [("0", A), ("1", B)]), ("B", [])]), bresult([("B", [("0", A)]), ("A", [("2", B)])]),
     "part part1: the buildings differ from part part0"),
    (bresult([("A", [("0", A), ("1", B)]), ("B", [])], extra=[("g", "[1,2]")]),
     bresult([("A", [("2", B)]), ("B", [("0", A)])], extra=[("g", "[1, 2]")]),
     "part part1: keys other than buildings and warnings differ from part part0"),
    (bresult([("A", [("0", A), ("1", B)]), ("B", [("9", A)])]), bresult([("A", [("2", B)]), ("B", [("0", A)])]),
     'part part0: building "B" answers floors ["9"], the plan expects []'),
    (bresult([("A", [("1", B), ("0", A)]), ("B", [])]), bresult([("A", [("2", B)]), ("B", [("0", A)])]),
     'part part0: building "A" answers floors ["1", "0"], the plan expects ["0", "1"]'),
    (bresult([("A", [("0", A), ("1", B)])]), bresult([("A", [("2", B)])]), 'part part1: the result has no building "B"'),
    (b'{"buildings":[]}', b"{}", "part part0: buildings is not an object"),
    (b'{"x":{}}', b"{}", "part part0: the result has no buildings map"),
    (b'{"buildings":{},"warnings":"w"}', b"{}", "part part0: warnings is not a list of strings"),
    (b'{"buildings":{}}', b"[",
     "part part1 is not a JSON object: invalid type: sequence, expected a JSON object at line 1 column 0"),
])
def test_buildings_refusals(r0, r1, message):
    with pytest.raises(ValueError) as e:
        merged(BP, [r0, r1])
    assert str(e.value) == message


BPA = plan(part("part0", building_floors=[("A", ["0"])]), part("part1", building_floors=[("A", [])]), tier="buildings")


@pytest.mark.parametrize("r0, message", [
    (b'{"buildings":{"A":[]}}',
     'part part0: building "A" is not a JSON object: invalid type: sequence, expected a JSON object at line 1 column 0'),
    (b'{"buildings":{"A":{}}}', 'part part0: building "A" has no floors map'),
    (b'{"buildings":{"A":{"floors":1}}}', 'part part0: building "A" floors is not an object'),
])
def test_building_value_refusals(r0, message):
    with pytest.raises(ValueError) as e:
        merged(BPA, [r0, b'{"buildings":{"A":{"floors":{}}}}'])
    assert str(e.value) == message


def test_buildings_whole_request_part_and_escaped_key():
    p = plan(part("part0", building_floors=[]), part("part1"), tier="buildings")
    with pytest.raises(ValueError, match=r"^part part1 is a whole request, not a buildings part$"):
        merged(p, [b'{"buildings":{}}', b'{"buildings":{}}'])
    p = plan(part("part0", building_floors=[("A", ["0"])]), part("part1", building_floors=[]), tier="buildings")
    out = merged(p, [b'{"bu\\u0069ldings":{"\\u0041":{"floors":{"0":1}}}}', b'{"buildings":{"A":{"floors":{}}}}'])
    assert out == b'{"buildings":{"A":{"floors":{"0":1}}}}'


# ---------------------------------------------------------------- hostile sizes


def test_many_floors_buildings_and_warnings_stay_linear():
    n = 100_000
    keys = ["f%d" % k for k in range(n)]
    p = plan(part("part0", list(range(n)), keys), part("part1", [0], ["last"]))
    r0 = result([(k, "1") for k in keys], warnings=["w%d" % (k % 7) for k in range(n)])
    out = merged(p, [r0, result([("last", "2")], warnings=["w3"] * n)])
    doc = json.loads(out)
    assert len(doc["floors"]) == n + 1 and doc["warnings"] == ["w%d" % k for k in range(7)]
    ids = ["b%d" % k for k in range(n)]
    bp = plan(part("part0", building_floors=[(b, ["0"]) for b in ids]), part("part1", building_floors=[]),
              tier="buildings")
    r0 = bresult([(b, [("0", "1")]) for b in ids], warnings=["w"] * n)
    r1 = bresult([(b, []) for b in ids], warnings=["v%d" % k for k in range(n)])
    doc = json.loads(merged(bp, [r0, r1]))
    assert len(doc["buildings"]) == n and len(doc["warnings"]) == n + 1


# ---------------------------------------------------------------- divided floors end to end
# A reference of the worker's chunk layout, and of the rejoined floor and its warnings.

from decimal import Decimal


def fmt(x):
    """The worker's shortest float text, or None for a value that is not finite."""
    if x != x or x in (math.inf, -math.inf):
        return None
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    r = repr(abs(x))
    mant, e = (r.split("e") + ["0"])[:2]
    ip, fp = (mant.split(".") + [""])[:2]
    digits = ip + fp
    point = len(ip) + int(e)
    lz = len(digits) - len(digits.lstrip("0"))
    digits = digits[lz:].rstrip("0")
    E, n = point - lz - 1, len(digits)
    if -5 <= E <= 15:
        if E >= n - 1:
            s = digits + "0" * (E - n + 1) + ".0"
        elif E >= 0:
            s = digits[:E + 1] + "." + digits[E + 1:]
        else:
            s = "0." + "0" * (-E - 1) + digits
    else:
        s = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + ("+" if E >= 0 else "-") + str(abs(E))
    return ("-" if x < 0 else "") + s


def rnd(y):
    f = math.floor(abs(y))
    return math.copysign(f + 1 if abs(y) - f >= 0.5 else f, y)


def round_sig4(x):
    if x == 0 or x != x or x in (math.inf, -math.inf):
        return x
    d = Decimal(abs(x)).adjusted()
    if d < -19 or d > 25:
        return x
    if d <= 3:
        p = float(10 ** (3 - d))
        return rnd(x * p) / p
    p = float(10 ** (d - 3))
    return rnd(x / p) * p


def plain_value(v):
    if isinstance(v, bool) or v is None:
        return json.dumps(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return fmt(v) or "null"
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(plain_value(x) for x in v) + "]"
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + plain_value(x) for k, x in v.items()) + "}"


class Chunk:
    """One range chunk: sensors as dicts of number texts (x, y, z, room, sc, df, df-raw, df-base)."""

    def __init__(self, sensors, start, end, total, W="12.5", A="40.0", rho="0.5", free=0, meta=None):
        self.sensors, self.start, self.end, self.total = sensors, start, end, total
        self.W, self.A, self.rho, self.free, self.meta = W, A, rho, free, meta

    def text(self):
        def sensor(s):
            t = '{"x":%s,"y":%s,"z":%s' % (s["x"], s["y"], s["z"])
            if "room" in s:
                t += ',"room":' + s["room"]
            t += ',"sc":' + s["sc"]
            if "df" in s:
                t += ',"df":' + s["df"] + (',"df-raw":' + s["df-raw"] if "df-raw" in s else "")
            else:
                t += ',"df-base":' + s["df-base"]
            return t + "}"
        t = '{"output":[' + ",".join(sensor(s) for s in self.sensors) + "]"
        t += ',"min-legend":0,"max-legend":100,"sensor-range":{"start":%d,"end":%d,"total":%d}' % (
            self.start, self.end, self.total)
        t += ',"irc-floor-wide":{"window-area":%s,"floor-area":%s,"rho-avg":%s,"sum-sc":1.0,"count":%d,"free-count":%d}' % (
            self.W, self.A, self.rho, len(self.sensors), self.free)
        if self.meta is not None:
            t += ',"room-meta":' + self.meta
        return t + "}"


def rejoined(chunks):
    """The whole-floor text and (rooms, rooms with sensors, unroomed warning) of the chunks."""
    sensors = [s for c in chunks for s in c.sensors]
    last, total = chunks[-1], chunks[-1].total
    W, A, rho = float(last.W), float(last.A), float(last.rho)
    sum_sc = 0.0
    for s in sensors:
        sum_sc += float(s["sc"])
    irc = 0.0
    if total > 0:
        d = A * (1 - rho)
        if d > 0:
            irc = (rho * (W * (sum_sc / total))) / d
    meta = json.loads(last.meta) if last.meta is not None else None
    values = {k: [] for k in meta} if meta is not None else {}
    out, sum_all = [], 0.0
    for s in sensors:
        if "df" in s:
            df_text, v = s["df"], float(s.get("df-raw", s["df"]))
        else:
            v = ((float(s["df-base"]) + irc) / 10000) * 100
            df_text = fmt(round_sig4(v)) or "null"
        sum_all += v
        t = '{"x":%s,"y":%s,"z":%s,"df":%s' % (s["x"], s["y"], s["z"], df_text)
        if meta is not None:
            room = s.get("room", "null")
            t += ',"room":' + room
            rid = json.loads(room)
            if isinstance(rid, str) and rid in values:
                values[rid].append(v)
        out.append(t + "}")
    text = '{"output":[' + ",".join(out) + '],"min-legend":0,"max-legend":100'
    if meta is None:
        return text + "}", ([], [], None)
    fsum, fcount = 0.0, 0
    for vs in values.values():
        for v in vs:
            fsum += v
            fcount += 1
    rooms = []
    for rid, vs in values.items():
        if not vs:
            continue
        v = sorted(vs, key=lambda x: (x, math.copysign(1.0, x)))
        n = len(v)
        m = meta[rid] if isinstance(meta[rid], dict) else {}
        mean = -0.0
        for x in v:
            mean += x
        median = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) * 0.5
        stats = [mean / n, median, v[0], v[-1], sum(1 for x in v if x >= 2.0) * 100.0 / n]
        obj = '{"name":%s,"sensors":%d' % (plain_value(m["name"]) if "name" in m else "null", n)
        for name, x in zip(["mean-df", "median-df", "min-df", "max-df", "area-pct-df-ge-2"], stats):
            obj += ',"%s":%s' % (name, fmt(x) or "null")
        for name in ["window-area", "floor-area", "irc"]:
            obj += ',"%s":%s' % (name, plain_value(m[name]) if name in m else "null")
        rooms.append(json.dumps(rid, ensure_ascii=False) + ":" + obj + "}")
    mean_df = fmt(fsum / fcount) if fcount else None
    mean_all = fmt(sum_all / len(sensors)) if sensors else None
    text += ',"rooms":{' + ",".join(rooms) + '},"mean-df":%s,"mean-df-all":%s}' % (mean_df or "null", mean_all or "null")
    name = lambda rid: meta[rid]["name"] if isinstance(meta[rid], dict) and isinstance(meta[rid].get("name"), str) else ""
    free = sum(c.free for c in chunks)
    unroomed = ("%d sensor(s) lie in no room of spatialVolumes: their internal reflection uses the floor-wide estimate"
                % free) if free > 0 else None
    return text, ([(name(r), r) for r in values], [(name(r), r) for r, vs in values.items() if vs], unroomed)


def label(name, rid):
    return "room '%s' (%s)" % (name, rid)


def closed(lb):
    return "%s has no closed mesh: its internal reflection uses the floor-wide estimate" % lb


def window(lb):
    return "%s has no window attributed to it: no internal reflection" % lb


def assemble(part_warnings, tags, floors):
    out = []

    def add(t):
        if t not in out:
            out.append(t)
    for p, ws in enumerate(part_warnings):
        for w in ws:
            if tags[p] is not None:
                texts = set()
                for nm, rid in floors[tags[p]][0][0]:
                    texts |= {label(nm, rid), closed(label(nm, rid)), window(label(nm, rid))}
                if w in texts:
                    continue
            add(w)
        for i, (fw, last_part) in enumerate(floors):
            if last_part != p:
                continue
            g = [w for q_, ws2 in enumerate(part_warnings) if tags[q_] == i for w in ws2]
            for nm, rid in fw[1]:
                if closed(label(nm, rid)) in g:
                    add(closed(label(nm, rid)))
                if window(label(nm, rid)) in g:
                    add(window(label(nm, rid)))
            if fw[2]:
                add(fw[2])
    return out


META = '{"r1":{"name":"Office","window-area":3,"floor-area":12.50,"irc":0.25},"r2":{"name":"Store"},"r3":5}'


def sensors_for(floor, start, end, rooms=True, form=0):
    out = []
    for k in range(start, end):
        s = {"x": "%d.25" % k, "y": "1.50", "z": "%d.8" % floor, "sc": "%d.125" % (k % 5)}
        if rooms:
            s["room"] = ['"r1"', '"r2"', "null", '"zz"', '"r1"'][k % 5]
        if (k + form) % 3 == 0:
            s["df-base"] = "%d.5" % (k % 7)
        elif (k + form) % 3 == 1:
            s["df"] = "%d.30" % (k % 4)
        else:
            s["df"], s["df-raw"] = "2.0", "2.0049%d" % (k % 10)
        out.append(s)
    return out


@pytest.mark.parametrize("target, with_rooms", [(7, True), (5, True), (4, False), (1000, True)])
def test_divided_floors_end_to_end(target, with_rooms):
    from test_interior_plan import floors_request
    request = floors_request((3, 2), (4, 4), (2, 1))  # floors of 6, 16 and 2 sensors
    p = json.loads(q.daylight_parts(request, target))
    sizes = {"0": 6, "1": 16, "2": 2}
    results, chunks_of, part_warnings, tags, floors = [], {}, [], [], []
    for n, prt in enumerate(p["parts"]):
        floors_text, ws = [], ["shared warning", "part %d" % (n % 2)]
        tag = None
        for key in prt["floor_keys"]:
            if "range" in prt:
                a, b = prt["range"]
                c = Chunk(sensors_for(int(key), a, b, with_rooms), a, b, sizes[key], free=(b - a) // 2,
                          meta=META if with_rooms else None)
                chunks_of.setdefault(key, []).append((c, n))
                floors_text.append((key, c.text()))
                ws += [closed(label("Office", "r1")), window(label("Store", "r2")), "%d sensor(s) lie in no room of "
                       "spatialVolumes: their internal reflection uses the floor-wide estimate" % ((b - a) // 2)]
                tag = key
            else:
                floors_text.append((key, whole_floor(0.5 * int(key), 1.25)))
        results.append(result(floors_text, warnings=ws, extra=[("grid-size", "1")]))
        part_warnings.append(ws)
        tags.append(tag)
    # the reference: divided floors in group order, tags by that order
    order = [k for k in dict.fromkeys(t for t in tags if t is not None) if len(chunks_of[k]) > 1]
    floor_records = []
    expected_floors = {}
    for key in ["0", "1", "2"]:
        if key in chunks_of and len(chunks_of[key]) > 1:
            text, fw = rejoined([c for c, _ in chunks_of[key]])
            expected_floors[key] = text
            floor_records.append((fw, chunks_of[key][-1][1]))
    tag_index = [order.index(t) if t is not None and len(chunks_of[t]) > 1 else None for t in tags]
    warnings = assemble(part_warnings, tag_index, floor_records)
    out = q.daylight_merge(json.dumps(p), results)
    doc_floors = out[out.index(b'"floors":') + 9:]
    for key, text in expected_floors.items():
        assert (json.dumps(key) + ":" + text).encode() in doc_floors, key
    doc = json.loads(out)
    assert list(doc["floors"]) == ["0", "1", "2"]
    assert doc["warnings"] == warnings
    assert list(doc) == ["model", "floors", "warnings", "grid-size"]


def test_hand_plan_keeps_both_rejoined_texts():
    # A(range) B A(range): the floor key A comes back as a second divided group
    p = plan(part("part0", [0], ["A"], rng=(0, 2)), part("part1", [0], ["A"], rng=(2, 3)), part("part2", [1], ["B"]),
             part("part3", [0], ["A"], rng=(0, 1)), part("part4", [0], ["A"], rng=(1, 3)))
    first = [Chunk(sensors_for(0, 0, 2, False), 0, 2, 3), Chunk(sensors_for(0, 2, 3, False), 2, 3, 3)]
    second = [Chunk(sensors_for(0, 0, 1, False, 1), 0, 1, 3), Chunk(sensors_for(0, 1, 3, False, 1), 1, 3, 3)]
    results = [result([("A", c.text())]) for c in first] + [result([("B", B)])] + [result([("A", c.text())]) for c in second]
    out = q.daylight_merge(p, results)
    t1, t2 = rejoined(first)[0], rejoined(second)[0]
    assert t1 != t2
    assert out == ('{"model":"daylight-factor","floors":{"A":%s,"B":%s,"A":%s}}' % (t1, B, t2)).encode()


CHURN = r'''
import gc, json, sys, threading
sys.path.insert(0, sys.argv[1])
import quenlor_core as q
plan = sys.argv[2]
good = [x.encode() for x in json.loads(open(sys.argv[3]).read())]
expected = q.daylight_merge(plan, good)

class Fresh:
    # every item asked for is a new bytes object that nothing else holds
    def __len__(self):
        return len(good)
    def __getitem__(self, i):
        if i >= len(good):
            raise IndexError(i)
        return bytes(bytearray(good[i]))

for _ in range(20):
    assert q.daylight_merge(plan, Fresh()) == expected

items = [bytes(bytearray(g)) for g in good]
stop = False
def churn():
    while not stop:
        for k in range(len(items)):
            items[k] = bytes(bytearray(good[k]))
        gc.collect()
t = threading.Thread(target=churn)
t.start()
try:
    for _ in range(200):
        assert q.daylight_merge(plan, items) == expected
finally:
    stop = True
    t.join()
print("ok")
'''


def test_results_held_for_the_whole_call(tmp_path):
    import os
    import subprocess
    import sys
    big = whole_floor(*[0.5] * 20000)
    results = [result([("A", big)]).decode(), result([("B", big)], warnings=["w"]).decode()]
    module_dir = os.path.dirname(q.__file__) if hasattr(q, "__file__") else ""
    data = tmp_path / "results.json"
    data.write_text(json.dumps(results))
    run = subprocess.run([sys.executable, "-c", CHURN, module_dir, P2, str(data)],
                         env=dict(os.environ, PYTHONMALLOC="debug"), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"
