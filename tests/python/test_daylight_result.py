"""The three daylight result functions: the worker's daylight JSON to frames and back, and the
frame summary. Frames of the Python writer in daylight_frames.py are the oracle."""

import json
import random
import struct

import pytest

import quenlor_core as q
import daylight_frames as dl
import geometry_frames as gf

PREFIX = "result metadata is invalid: daylight table: JSON result: "


def roundtrip(model):
    frame = dl.frame(model)
    doc = q.daylight_json_from_frame(frame)
    assert q.daylight_frame_from_json(doc) == frame
    assert q.daylight_frame_from_json(doc.decode()) == frame
    assert q.daylight_json_from_frame(q.daylight_frame_from_json(doc)) == doc
    return doc


def buildings_model():
    model = dl.floors_model()
    model["layout"] = "buildings"
    model["buildings"] = ["A", "empty", "B"]
    model["groups"][0]["building"] = 0
    model["groups"][1]["building"] = 2
    return model


def test_canonical_floors_document_byte_for_byte():
    doc = (b'{"floors":{"L1":{"output":[{"x":12.0,"y":-3.5,"z":0.85,"df":0.1235,"room":"r1"},'
           b'{"x":1e+16,"y":0.00001,"z":1e-6,"df":2.345,"room":null}],"min-legend":0,"max-legend":100,'
           b'"rooms":{"r1":{"name":"K\\u00fcche \\"1\\"\\t","sensors":1,"mean-df":0.1235,"median-df":null,'
           b'"min-df":0.1235,"max-df":0.1235,"area-pct-df-ge-2":0.0,"window-area":2.0,"floor-area":20.0,"irc":0.25}},'
           b'"mean-df":1.5,"mean-df-all":null},"L2":{"output":[],"min-legend":0,"max-legend":100}},'
           b'"warnings":["late \xc3\xa9"]}')
    frame = q.daylight_frame_from_json(doc)
    out = q.daylight_json_from_frame(frame)
    # \u00fc is written back as its UTF-8 bytes; everything else is the worker's own form.
    assert out == doc.replace(b"\\u00fc", "ü".encode())
    assert q.daylight_json_from_frame(q.daylight_frame_from_json(out)) == out


@pytest.mark.parametrize("name,model", [
    ("floors with rooms, a null room and both means", dl.floors_model()),
    ("buildings, one without groups", buildings_model()),
    ("surfaces", dict(dl.floors_model(), layout="surfaces")),
    ("single with warnings", {"layout": "single", "legend": [0, 100], "warnings": ["w1", "w\t2"], "groups": [
        {"key": "", "has_rooms": False, "rooms": [], "sensors": [dl.sensor(0.5), dl.sensor(1.25)]}]}),
    ("chunk with room-meta, df-base and a missing df-raw", dl.chunk_model()),
    ("float legends", dict(dl.floors_model(), legend=[0.0, 12.5])),
    ("negative legend", dict(dl.floors_model(), legend=[-5, 1e16])),
    ("empty floors", {"layout": "floors", "legend": [0, 100], "groups": []}),
])
def test_round_trip_every_layout(name, model):
    doc = roundtrip(model)
    if name == "buildings, one without groups":
        assert b'"empty":{"floors":{}}' in doc
    if name == "single with warnings":
        assert doc.endswith(b'"warnings":["w1","w\\t2"]}')


def round_sig4(x):
    """Four significant digits by the fixed ladder of exact powers of ten."""
    if x == 0 or x != x or x in (float("inf"), float("-inf")):
        return x
    a = abs(x)
    biased = (struct.unpack("<Q", struct.pack("<d", x))[0] >> 52) & 0x7FF
    k = ((biased - 1023) * 1233) // 4096
    p10 = [float(10 ** i) for i in range(23)]

    def reaches(m):
        if 0 <= m <= 22:
            return a >= p10[m]
        if m >= 23:
            return a / p10[22] >= p10[m - 22]
        return a * p10[-m] >= 1.0

    def testable(m):
        return -22 <= m <= 44

    d1 = k - 1 if testable(k) and not reaches(k) else k
    d = d1 + 1 if testable(d1 + 1) and reaches(d1 + 1) else d1
    if d >= 4:
        p = d - 3
        if p > 22:
            return x
        qv = x / p10[p]
    else:
        s = 3 - d
        if s > 22:
            return x
        qv = x * p10[s]
    if qv != qv or abs(qv) == float("inf") or abs(qv) >= 2.0 ** 53:
        return x
    n = float(int(qv))
    if qv - n >= 0.5:
        n += 1.0
    elif qv - n <= -0.5:
        n -= 1.0
    return n * p10[d - 3] if d >= 4 else n / p10[3 - d]


def test_random_frames_against_python():
    rng = random.Random(11)
    sensors = []
    for _ in range(3000):
        while True:
            bits = rng.getrandbits(32)
            f = struct.unpack("<f", struct.pack("<I", bits))[0]
            if f == f and abs(f) != float("inf"):
                break
        x, y, z = (struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(3))
        x, y, z = (v if v == v and abs(v) != float("inf") else 1.5 for v in (x, y, z))
        sensors.append((f, x, y, z))
    md, sec = dl.sections({"layout": "floors", "legend": [0, 100], "groups": [
        {"key": "L", "has_rooms": False, "rooms": [], "sensors": [dl.sensor(1.0) for _ in sensors]}]})
    sec[1] = b"".join(struct.pack("<f", s[0]) for s in sensors)
    for axis in range(3):
        sec[3 + axis] = b"".join(struct.pack("<d", s[1 + axis]) for s in sensors)
    doc = q.daylight_json_from_frame(dl.assemble(md, sec))
    expected = ('{"floors":{"L":{"output":[' + ",".join(
        '{"x":%s,"y":%s,"z":%s,"df":%s}' % (dl.rendered(x), dl.rendered(y), dl.rendered(z), dl.rendered(round_sig4(float(f))))
        for f, x, y, z in sensors) + '],"min-legend":0,"max-legend":100}}}')
    assert doc.decode() == expected


def floors_doc(group_members, extra_root=""):
    return '{"floors":{"L1":{%s}}%s}' % (group_members, extra_root)


FINAL = '"output":[{"x":1,"y":2,"z":3,"df":0.5}],"min-legend":0,"max-legend":100'


@pytest.mark.parametrize("doc,expected", [
    (b"\xff{}", "not UTF-8"),
    ("{}", "a group has no output"),
    ('{"floors":{},"buildings":{}}', 'unknown root key "buildings"'),
    ('{"floors":{},"x":1}', 'unknown root key "x"'),
    ('{"output":[],"min-legend":0,"max-legend":1,"x":1}', 'unknown group key "x"'),
    ('{"buildings":{"A":{"floors":{},"extra":1}}}', "a building is not {floors}"),
    ('[1]', "not an object with unique keys: invalid type: sequence, expected a JSON object at line 1 column 0"),
    ('{"floors":{"L1":{"output":[],"output":[]}}}',
     'not an object with unique keys: key "output" repeats at line 1 column 21'),
    ('{"floors":{"L1":{"output":[],}}}', "not an object with unique keys: trailing comma at line 1 column 30"),
    (floors_doc('"output":[{"x":"1"}],"min-legend":0,"max-legend":1'),
     'output: invalid type: string "1", expected f64 at line 1 column 9'),
    (floors_doc('"output":[{"x":1,"df":null}],"min-legend":0,"max-legend":1'),
     "output: invalid type: null, expected f64 at line 1 column 17"),
    (floors_doc('"output":[{"q":1}],"min-legend":0,"max-legend":1'), 'output: unknown sensor key "q" at line 1 column 5'),
    (floors_doc('"output":{},"min-legend":0,"max-legend":1'), "output: invalid type: map, expected an output array at line 1 column 0"),
    (floors_doc('"output":[1],"min-legend":0,"max-legend":1'), "output: invalid type: integer `1`, expected a sensor object at line 1 column 2"),
    (floors_doc('"output":[{"room":5}],"min-legend":0,"max-legend":1'), "output: invalid type: integer `5`, expected a string at line 1 column 10"),
    (floors_doc('"output":[],"max-legend":1'), "no min-legend"),
    (floors_doc('"output":[],"min-legend":0'), "no max-legend"),
    (floors_doc('"output":[],"min-legend":"0","max-legend":1'), 'min-legend: invalid type: string "0", expected a JSON number at line 1 column 3'),
    ('{"floors":{"a":{%s},"b":{"output":[],"min-legend":0.0,"max-legend":100}}}' % FINAL, "groups have different legends"),
    (floors_doc(FINAL + ',"rooms":{},"mean-df":null'), "the group keys mix final and chunk fields"),
    (floors_doc(FINAL + ',"sensor-range":{"start":0,"end":1,"total":1}'), "the group keys mix final and chunk fields"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"sc":1,"df-base":1}],"min-legend":0,"max-legend":100,'
                '"sensor-range":[0,1,1],"irc-floor-wide":[1,1,1,1,1,1],"mean-df":1'), "the group keys mix final and chunk fields"),
    (floors_doc(FINAL + ',"rooms":{},"mean-df":null,"mean-df-all":null'),
     "the room key is not on every sensor of a group with rooms"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"df":0.5,"room":null}],"min-legend":0,"max-legend":100'),
     "the room key is not on every sensor of a group with rooms"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"df":0.5,"sc":1}],"min-legend":0,"max-legend":100'),
     "chunk keys and the chunk header disagree"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"df":0.5}],"min-legend":0,"max-legend":100,'
                '"sensor-range":[0,1,1],"irc-floor-wide":[1,1,1,1,1,1]'), "chunk keys and the chunk header disagree"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"sc":1,"df-base":1}],"min-legend":0,"max-legend":100,'
                '"sensor-range":{"start":0,"end":1},"irc-floor-wide":[1,1,1,1,1,1]'),
     "sensor-range: missing field `total` at line 1 column 19"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"sc":1,"df-base":1}],"min-legend":0,"max-legend":100,'
                '"sensor-range":[0,1],"irc-floor-wide":[1,1,1,1,1,1]'),
     "sensor-range: invalid length 2, expected struct SensorRange with 3 elements at line 1 column 5"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"sc":1,"df-base":1}],"min-legend":0,"max-legend":100,'
                '"sensor-range":[0,1,1],"irc-floor-wide":{"count":1.5}'),
     "irc-floor-wide: invalid type: floating point `1.5`, expected u64 at line 1 column 12"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"df":0.5,"room":"r"}],"min-legend":0,"max-legend":100,'
                '"rooms":{"r":{"name":"n","sensors":4294967296}},"mean-df":null,"mean-df-all":null'),
     "rooms: invalid value: integer `4294967296`, expected u32 at line 1 column 37"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"df":0.5,"room":"r"}],"min-legend":0,"max-legend":100,'
                '"rooms":{"r":{"name":"n","sensors":null}},"mean-df":null,"mean-df-all":null'), "a room has no sensors"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"df":0.5,"room":"r"}],"min-legend":0,"max-legend":100,'
                '"rooms":{"r":{"name":"n","sensors":1},"r":{"name":"n","sensors":1}},"mean-df":null,"mean-df-all":null'),
     'rooms: key "r" repeats at line 1 column 33'),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"sc":1,"df-base":1,"room":"r"}],"min-legend":0,"max-legend":100,'
                '"sensor-range":[0,1,1],"irc-floor-wide":[1,1,1,1,1,1],"room-meta":{"r":{"nam":"n"}}'),
     "rooms: unknown field `nam`, expected one of `name`, `sensors`, `mean-df`, `median-df`, `min-df`, `max-df`, "
     "`area-pct-df-ge-2`, `window-area`, `floor-area`, `irc` at line 1 column 11"),
    (floors_doc('"output":[{"x":1,"y":2,"z":3,"df":0.5,"room":"s"}],"min-legend":0,"max-legend":100,'
                '"rooms":{"r":["n",1]},"mean-df":null,"mean-df-all":null'), "a sensor's room has no row"),
    (floors_doc(FINAL.replace('"df":0.5}', '"df":0.5,"room":"r"}') + ',"rooms":{"r":["n",1]},"mean-df":"x","mean-df-all":null'),
     'mean-df: invalid type: string "x", expected f64 at line 1 column 3'),
    (floors_doc(FINAL, ',"warnings":[1]'), "warnings: invalid type: integer `1`, expected a string at line 1 column 2"),
    (floors_doc(FINAL, ',"warnings":"w"'), 'warnings: invalid type: string "w", expected a sequence at line 1 column 3'),
])
def test_reader_failures(doc, expected):
    with pytest.raises(ValueError) as e:
        q.daylight_frame_from_json(doc)
    assert str(e.value) == PREFIX + expected


def test_encoder_refusals_reach_the_caller():
    with pytest.raises(ValueError) as e:
        q.daylight_frame_from_json(floors_doc(FINAL.replace("0.5", "0.12345")))
    assert str(e.value) == "result metadata is invalid: daylight table: df 1.2345e-1 has no exact f32 form"


def test_repeated_sensor_key_keeps_the_last_value():
    frame = q.daylight_frame_from_json(floors_doc(FINAL.replace('"x":1', '"x":1,"x":7')))
    assert b'"x":7.0' in q.daylight_json_from_frame(frame)


def test_room_limit_in_one_group():
    def doc(n):
        sensors = ",".join('{"x":1,"y":2,"z":3,"df":0.5,"room":"r%d"}' % i for i in range(n))
        return floors_doc('"output":[%s],"min-legend":0,"max-legend":100,"rooms":{},"mean-df":null,"mean-df-all":null' % sensors)
    with pytest.raises(ValueError) as e:
        q.daylight_frame_from_json(doc(65535))
    assert str(e.value) == PREFIX + "a sensor's room has no row"
    with pytest.raises(ValueError) as e:
        q.daylight_frame_from_json(doc(65536))
    assert str(e.value).startswith(PREFIX + "output: more than 65 535 rooms in one group at line 1 column ")


def test_legend_equality_and_empty_floors():
    doc = '{"floors":{"a":{"output":[],"min-legend":0.5,"max-legend":2},"b":{"output":[],"min-legend":0.50,"max-legend":2}}}'
    assert b'"min-legend":0.5' in q.daylight_json_from_frame(q.daylight_frame_from_json(doc))
    empty = q.daylight_frame_from_json('{"floors":{}}')
    assert q.decode_daylight_result(empty)["legend"] == [0, 100]
    assert q.daylight_json_from_frame(empty) == b'{"floors":{}}'


def test_decode_daylight_result_summary():
    frame = dl.frame(dl.floors_model())
    s = q.decode_daylight_result(frame)
    assert list(s) == ["schema_version", "layout", "sensor_count", "legend", "sections", "groups", "rooms",
                       "buildings", "warnings", "chunk"]
    assert s["layout"] == "floors" and s["sensor_count"] == 5 and s["chunk"] is None
    assert list(s["sections"]) == ["df", "df_validity", "x", "y", "z", "room", "sc", "df_base", "df_raw"]
    entries = {struct.unpack_from("<H", frame, 32 + 32 * k)[0]: struct.unpack_from("<QQ", frame, 32 + 32 * k + 8)
               for k in range(26)}
    for name, role in zip(s["sections"], [1, 2, 3, 4, 5, 6, 24, 25, 26]):
        assert s["sections"][name]["offset"] == entries[role][1]
        assert s["sections"][name]["count"] == entries[role][0]
    assert s["sections"]["df_validity"] == {"offset": entries[2][1], "count": 1, "dtype": "u8"}
    assert s["groups"][1] == {"key": "L2", "building": None, "start": 3, "end": 5, "rooms": False, "room_start": 2,
                              "room_end": 2, "mean_df": None, "mean_df_all": None}
    assert s["rooms"][1]["name"] == "Kitchen" and s["rooms"][1]["sensors"] == 1
    c = q.decode_daylight_result(dl.frame(dl.chunk_model()))
    assert c["chunk"] == {"start": 10, "end": 12, "total": 20, "count": 2, "free_count": 1, "window_area": 3.5,
                          "floor_area": 50.0, "rho_avg": 0.5, "sum_sc": 12.25}
    assert c["sections"]["sc"]["count"] == 2


def test_argument_and_family_faults():
    frame = dl.frame(dl.floors_model())
    for fn in (q.decode_daylight_result, q.daylight_json_from_frame):
        with pytest.raises(TypeError, match="frame"):
            fn(bytearray(frame))
        with pytest.raises(ValueError, match="^result family does not match the requested decoder$"):
            fn(gf.frame(2, '{"schemaVersion":1,"shape":[0,0],"root":"object"}', [(1, gf.F32, b""), (2, gf.U8, b"")]))
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        q.daylight_frame_from_json(bytearray(b"{}"))


def test_large_documents_written_in_chunks_keep_their_order():
    # Above one rendering chunk of sensors, with group boundaries inside chunks and a group spanning two.
    rng = random.Random(3)

    def sensors(n, rooms):
        return [dl.sensor(float("%.4g" % (rng.random() * 9 + 0.01)), x=rng.uniform(-1e3, 1e3), y=float(i), z=0.5,
                        room=(i % rooms) if rooms else None) for i in range(n)]

    model = {"layout": "floors", "legend": [0, 100], "groups": [
        {"key": "a", "has_rooms": False, "rooms": [], "sensors": sensors(5000, 0)},
        {"key": "b", "has_rooms": True, "mean": 1.0, "mean_all": 2.0,
         "rooms": [dl.room("r%d" % j, len(range(j, 30000, 7))) for j in range(7)], "sensors": sensors(30000, 7)},
        {"key": "c", "has_rooms": False, "rooms": [], "sensors": []},
        {"key": "d", "has_rooms": False, "rooms": [], "sensors": sensors(3, 0)},
    ]}
    roundtrip(model)
    single = {"layout": "single", "legend": [0.5, 2], "warnings": ["w"], "groups": [
        {"key": "", "has_rooms": False, "rooms": [], "sensors": sensors(20000, 0)}]}
    doc = roundtrip(single)
    assert doc.endswith(b',"min-legend":0.5,"max-legend":2,"warnings":["w"]}')


def big_floors_document(floors=7, sensors=12000):
    # Above the size where the document is checked in pieces; group 2 has room ids and names with
    # escaped quotes and backslashes inside its sensor array.
    groups = []
    for f in range(floors):
        rid = (lambda r: r'r\\\"%d' % r) if f == 2 else (lambda r: "r%d" % r)
        out = ",".join('{"x":%r,"y":%r,"z":0.5,"df":1.25,"room":"%s"}' % (1000.0 + s * 0.5, f + s * 0.25, rid(s % 3))
                       for s in range(sensors))
        rooms = ",".join(r'"%s":{"name":"n\\\"%d","sensors":%d,"mean-df":1.5,"median-df":1.25,"min-df":0.5,'
                         r'"max-df":3.0,"area-pct-df-ge-2":40.0,"window-area":2.0,"floor-area":20.0,"irc":0.25}'
                         % (rid(r), r, len(range(r, sensors, 3))) for r in range(3))
        groups.append('"F%d":{"output":[%s],"min-legend":0,"max-legend":10,"rooms":{%s},"mean-df":1.5,'
                      '"mean-df-all":1.25}' % (f, out, rooms))
    return '{"floors":{' + ",".join(groups) + '}}'


def test_large_documents_are_read_and_refused_as_in_one_pass():
    doc = big_floors_document()
    assert len(doc) > 4 << 20
    assert q.daylight_json_from_frame(q.daylight_frame_from_json(doc)) == doc.encode()
    mid = doc.index('"df":1.25', len(doc) // 2)
    late = doc.index('"df":1.25', doc.index('"F5":'))
    early = doc.index('"x":', doc.index('"F0":'))
    prefix = "result metadata is invalid: daylight table: JSON result: not an object with unique keys: "
    cases = [
        # A syntax fault in a later sensor array wins over a typed fault in an earlier one.
        (doc[:early] + '"x":"1",' + doc[early:late] + '"df":1.2.5' + doc[late + 9:],
         prefix + "expected `,` or `}` at line 1 column 3298954"),
        (doc[:mid] + '"df":1.2.5' + doc[mid + 9:], prefix + "expected `,` or `}` at line 1 column 2299688"),
        (doc.replace('},"F3":', '}"F3":', 1), prefix + "expected `,` or `}` at line 1 column 1998509"),
        (doc[:-1] + ',"floors":{}}', prefix + 'key "floors" repeats at line 1 column 4599334'),
        ("\n \n" + doc[:-1] + ',"floors":{}}', prefix + 'key "floors" repeats at line 3 column 4599334'),
        (doc.replace('"F3":', '"F2":', 1), prefix + 'key "F2" repeats at line 1 column 1998503'),
        (doc[:-1], prefix + "EOF while parsing an object at line 1 column 4599325"),
        (doc + " x", prefix + "trailing characters at line 1 column 4599328"),
        (doc[:mid] + '"df":' + "[" * 130 + "]" * 130 + doc[mid + 9:],
         prefix + "recursion limit exceeded at line 1 column 2299807"),
        (doc[:mid] + '"df":' + "[" * 120 + "]" * 120 + doc[mid + 9:],
         "result metadata is invalid: daylight table: JSON result: output: invalid type: sequence, expected f64 "
         "at line 1 column 301160"),
    ]
    for text, expected in cases:
        with pytest.raises(ValueError) as e:
            q.daylight_frame_from_json(text)
        assert str(e.value) == expected
