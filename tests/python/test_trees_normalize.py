"""trees_normalize: map and city tree records normalised into one feature form."""
import json
import math
import random

import pytest

import quenlor_core as qc
import trees_reference as ref

FC_MSG = "tree input must be a FeatureCollection object with a `features` array"
EMPTY_MSG = 'tree `source` must not be empty; pass "osm" for the world FlatGeobuf'


def fc(*features):
    return json.dumps({"type": "FeatureCollection", "features": list(features)})


def osm_props(**over):
    """The properties of a map tree with the default members, some replaced."""
    base = {"natural": "tree", "height_m": 6.0, "diameter_m": 4.2, "height_source": "default",
            "height_confidence": "low", "height": None, "circumference": None, "diameter_crown": None,
            "leaf_type": None, "leaf_cycle": None, "species": None, "genus": None, "source": None}
    base.update(over)
    return base


def city_props(source="vienna", **over):
    base = {"natural": "tree", "leaf_type": None, "leaf_cycle": None, "height": None, "circumference": None,
            "diameter_crown": None, "species": None, "source": source}
    base.update(over)
    return base


def feat(id_, props, geometry=None):
    return {"type": "Feature", "id": id_, "geometry": {} if geometry is None else geometry, "properties": props}


def tags(text, **props):
    return {"properties": {"other_tags": text, **props}}


PT = {"type": "Point", "coordinates": [16.37, 48.2]}

# (input feature, source, prefix, expected output feature)
CASES = [
    # A bare number on both paths.
    (5, "osm", None, feat("node/0", osm_props())),
    (5, "vienna", None, feat("city/unknown-282158603", city_props())),
    # Overlay source ids.
    ({"properties": {"source_id": 17}}, "vienna", None, feat("city/17", city_props())),
    ({"properties": {"source_id": 17.0}}, "vienna", "parks", feat("parks/17.0", city_props())),
    ({"properties": {"source_id": True}}, "vienna", "", feat("city/True", city_props())),
    ({"properties": {"source_id": ""}}, "vienna", None, feat("city/unknown-282158603", city_props())),
    ({"properties": {"source_id": None}, "geometry": None}, "vienna", None,
     feat("city/unknown-282158603", city_props())),
    ({"properties": {"source_id": 1e16}}, "vienna", None, feat("city/10000000000000000.0", city_props())),
    ({"properties": {"source_id": [1, 2.5]}}, "vienna", None, feat("city/[1,2.5]", city_props())),
    ({"geometry": PT, "properties": {}}, "OSM", None, feat(f"city/{ref.fallback_id(PT)}", city_props("OSM"), PT)),
    # Overlay measurements.
    ({"properties": {"source_id": "a", "height": 12, "diameter_crown": 12.0}}, "v", None,
     feat("city/a", city_props("v", height="12", diameter_crown="12.0"))),
    ({"properties": {"source_id": "a", "height": "12.5 ", "diameter_crown": "approx 10"}}, "v", None,
     feat("city/a", city_props("v", height="12.5 ", diameter_crown="approx 10"))),
    ({"properties": {"source_id": "a", "height": "0", "diameter_crown": -3}}, "v", None, feat("city/a", city_props("v"))),
    ({"properties": {"source_id": "a", "height": False, "diameter_crown": True}}, "v", None,
     feat("city/a", city_props("v", diameter_crown="True"))),
    ({"properties": {"source_id": "a", "height": [1, 2], "diameter_crown": "nan", "species": {"x": 1}}}, "v", None,
     feat("city/a", city_props("v", height="[1,2]", species={"x": 1}))),
    ({"properties": {"source_id": "a", "height": "\u00a0+1e400\u3000"}}, "v", None,
     feat("city/a", city_props("v", height="\u00a0+1e400\u3000"))),
    # Map trees: the height cascade.
    (tags('"genus"=>"Tilia", "height"=>"14 m"'), "osm", None,
     feat("node/0", osm_props(height_m=14.0, diameter_m=9.1, height_source="osm:height", height_confidence="high",
                              genus="tilia", height="14 m"))),
    (tags('"species"=>"Quercus robur"'), "osm", None,
     feat("node/0", osm_props(height_m=14.0, diameter_m=13.3, height_source="genus:quercus",
                              height_confidence="medium", genus="quercus", species="Quercus robur"))),
    (tags('"taxon"=>"Sophora japonica"'), "osm", None,
     feat("node/0", osm_props(height_m=12.0, diameter_m=10.2, height_source="genus:styphnolobium",
                              height_confidence="medium", genus="styphnolobium"))),
    (tags('"circumference"=>"0.5"'), "osm", None,
     feat("node/0", osm_props(height_m=3.0, diameter_m=2.1, height_source="osm:circumference",
                              height_confidence="medium", circumference="0.5"))),
    (tags('"circumference"=>"100"'), "osm", None,
     feat("node/0", osm_props(height_m=35.0, diameter_m=15.0, height_source="osm:circumference",
                              height_confidence="medium", circumference="100"))),
    (tags('"diameter_crown"=>"8"'), "osm", None,
     feat("node/0", osm_props(height_m=7.2, diameter_m=8.0, height_source="osm:diameter_crown",
                              height_confidence="medium", diameter_crown="8"))),
    (tags('"height"=>"30", "genus"=>"Aesculus"'), "osm", None,
     feat("node/0", osm_props(height_m=30.0, diameter_m=15.0, height_source="osm:height", height_confidence="high",
                              height="30", genus="aesculus"))),
    (tags('"height"=>"12 meters"'), "osm", None, feat("node/0", osm_props(height="12 meters"))),
    (tags('"height"=>"inf"'), "osm", None,
     feat("node/0", osm_props(height_m=None, diameter_m=15.0, height_source="osm:height", height_confidence="high",
                              height="inf"))),
    ({"properties": {"height": 14}}, "osm", None, feat("node/0", osm_props(height=14))),
    (tags('"height"=>"9"', height=None), "osm", None, feat("node/0", osm_props())),
    (tags('"genus"=>"   ", "species"=>"Ülmus minor"', genus=7), "osm", None,
     feat("node/0", osm_props(genus="ülmus", species="Ülmus minor"))),
    (tags('"natural"=>"wood", "leaf_type"=>"broadleaved", "leaf_cycle"=>"deciduous", "source"=>"survey"'),
     "osm", None, feat("node/0", osm_props(natural="wood", leaf_type="broadleaved", leaf_cycle="deciduous",
                                          source="survey"))),
    ({"properties": {"natural": None}}, "osm", None, feat("node/0", osm_props(natural=None))),
    # HSTORE rules.
    (tags('"height"=>NULL, "leaf_type"=>x, "species"=>"a\\"b"'), "osm", None,
     feat("node/0", osm_props(species='a"b', genus='a"b'))),
    (tags('"leaf_type"=>"1", leaf_cycle=>"2", "source"=>"3"'), "osm", None, feat("node/0", osm_props(leaf_type="1"))),
    (tags('"source"=>"a", "leaf_type"=>"b", "source"=>"c"'), "osm", None,
     feat("node/0", osm_props(source="c", leaf_type="b"))),
    # Map ids.
    ({"properties": {"osm_id": 0, "@id": "node/5"}}, "osm", None, feat("node/node/5", osm_props())),
    ({"properties": {"osm_id": 123}}, "osm", None, feat("node/123", osm_props())),
    ({"properties": {"osm_id": 123.0}}, "osm", None, feat("node/123.0", osm_props())),
    ({"properties": {"osm_id": "", "@id": True}}, "osm", None, feat("node/True", osm_props())),
    ({"properties": {"osm_id": False, "@id": [1]}}, "osm", None, feat("node/0", osm_props())),
    ({"properties": {}, "geometry": PT}, "osm", "ignored", feat("node/0", osm_props(), PT)),
]


@pytest.mark.parametrize("feature,source,prefix,expected", CASES)
def test_edge_cases(feature, source, prefix, expected):
    out = qc.trees_normalize(fc(feature), source, prefix)
    assert isinstance(out, bytes)
    assert out.decode() == ref.dumps({"type": "FeatureCollection", "features": [expected]})
    # The reference of the tests agrees with every row.
    assert ref.dumps(ref.normalize(json.loads(fc(feature)), source, prefix)) == out.decode()


@pytest.mark.parametrize("doc,source,message", [
    ("[]", "", EMPTY_MSG),
    ('"x"', "", EMPTY_MSG),
    ("[]", "osm", FC_MSG),
    ('{"features": {}}', "x", FC_MSG),
    ('{"features": 3}', "osm", FC_MSG),
    ("{", "", "EOF while parsing an object at line 1 column 1"),
])
def test_document_errors(doc, source, message):
    with pytest.raises(ValueError) as e:
        qc.trees_normalize(doc, source)
    assert str(e.value) == message


@pytest.mark.parametrize("doc", ['{"features": null}', "{}", '{"type": "x"}'])
def test_empty_collections(doc):
    assert qc.trees_normalize(doc, "osm") == b'{"type":"FeatureCollection","features":[]}'
    assert qc.trees_normalize(doc.encode(), "parks", "p") == b'{"type":"FeatureCollection","features":[]}'


def test_order_kept_and_every_feature_present():
    features = [7, None, "x", {"properties": {"osm_id": 2}}, [1], {"properties": {"osm_id": 1}}]
    out = json.loads(qc.trees_normalize(fc(*features), "osm"))
    assert [f["id"] for f in out["features"]] == ["node/0"] * 3 + ["node/2", "node/0", "node/1"]


def test_one_decimal_of_the_exact_value():
    # Heights to one decimal from the exact binary value, halves to the even digit: 0.25 and 0.75
    # are exact halves; 0.35 and 14.65 are not (their doubles lie just below and above the half);
    # 1e14 + 0.05 is past the range of small values. Crowns are derived from the same heights.
    heights = ["0.25", "0.75", "0.35", "14.65", "2.45", "1e14", "100000000000000.05", "281474976710655.95",
               "4503599627370495.5", "1e300", "5e-324"]
    rng = random.Random(97)
    heights += ["%.*f" % (rng.randint(1, 4), rng.uniform(1, 10 ** rng.randint(1, 16))) for _ in range(3_000)]
    doc = fc(*({"properties": {"other_tags": f'"height"=>"{h}", "genus"=>"Tilia"'}} for h in heights))
    out = json.loads(qc.trees_normalize(doc, "osm"))["features"]
    assert [f["properties"]["height_m"] for f in out] == [ref.one_decimal(float(h)) for h in heights]
    assert [f["properties"]["diameter_m"] for f in out] == [ref.one_decimal(min(0.65 * float(h), 15.0))
                                                           for h in heights]
    assert [f["properties"]["height_m"] for f in out[:4]] == [0.2, 0.8, 0.3, 14.7]


def test_lower_case_beyond_ascii():
    def genus(name):
        out = json.loads(qc.trees_normalize(fc({"properties": {"genus": name}}), "osm"))
        return out["features"][0]["properties"]["genus"]

    assert genus("Ülmus") == "ülmus"
    assert genus("ΣΊΣΥΦΟΣ") == "σίσυφος"
    assert genus("\u0130stanbul") == "i\u0307stanbul"
    assert genus("\u00a0\u3000Tilia\u3000cordata") == "tilia"
    # Only White_Space splits: U+001F stays inside the word.
    assert genus("Quercus\u001frobur") == "quercus\u001frobur"
    assert genus("SOPHORA") == "styphnolobium"


def test_trimming_number_texts_with_unicode_blanks():
    out = json.loads(qc.trees_normalize(fc({"properties": {"other_tags": '"height"=>"\u00a012 m\u3000"'}}), "osm"))
    assert out["features"][0]["properties"]["height_m"] == 12.0


def test_argument_types_in_order():
    with pytest.raises(TypeError, match="argument 'source'"):
        qc.trees_normalize(5, 5, 5)
    with pytest.raises(TypeError, match="argument 'id_prefix'"):
        qc.trees_normalize(5, "x", 5)
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        qc.trees_normalize(5, "x", None)
    assert qc.trees_normalize(fc=b"{}", source="osm", id_prefix=None) == b'{"type":"FeatureCollection","features":[]}'


def test_deep_nesting_refused_with_position():
    doc = '{"features":[' + "[" * 200 + "]" * 200 + "]}"
    with pytest.raises(ValueError) as e:
        qc.trees_normalize(doc, "osm")
    assert str(e.value) == "recursion limit exceeded at line 1 column 139"


def test_many_repeated_hstore_keys():
    text = ", ".join(f'"height"=>"{i % 50 + 1}"' for i in range(100_000)) + ', "genus"=>"Acer"'
    out = json.loads(qc.trees_normalize(fc({"properties": {"other_tags": text}}), "osm"))
    props = out["features"][0]["properties"]
    assert props["height"] == "50" and props["height_m"] == 50.0 and props["genus"] == "acer"


def random_text(rng):
    pieces = ["12", "12 m", "7.5m", " 3 meter", "0", "-2", "inf", "nan", "abc", "1e3", "+4", ".5", "12,5",
              "\u00a09\u3000", "5 M", "1e400", "", "nan(1)", "1 2"]
    return rng.choice(pieces)


def random_feature(rng, osm):
    names = [n for n, _, _ in ref.GENUS_DEFAULTS] + ["Sophora", "styphlonobium", "Unknownia", "ÜLMUS", "  ", ""]
    props = {}
    if osm:
        pairs = []
        for key in rng.sample(["genus", "species", "taxon", "height", "diameter_crown", "circumference", "natural",
                               "leaf_type", "source"], rng.randint(0, 5)):
            value = rng.choice(names).capitalize() + (" x" if rng.random() < 0.3 else "") \
                if key in ("genus", "species", "taxon") else random_text(rng)
            pairs.append(f'"{key}"=>"{value}"' if rng.random() < 0.9 else f'"{key}"=>NULL')
        if pairs or rng.random() < 0.5:
            props["other_tags"] = ", ".join(pairs)
        for key in ("height", "genus", "osm_id", "@id"):
            if rng.random() < 0.15:
                props[key] = rng.choice([None, 0, 12, 3.5, "", "7", True, False, "node/9", -1.25, [1]])
    else:
        for key in ("source_id", "height", "diameter_crown", "species"):
            if rng.random() < 0.7:
                props[key] = rng.choice([None, 0, 17, 17.0, 2.5, -3, 1e16, 1e-7, "", "12.5 ", "approx 10", "0",
                                         True, False, [1, 2], {"a": 0.1}, random_text(rng)])
    feature = {"type": "Feature", "properties": props}
    r = rng.random()
    if r < 0.7:
        feature["geometry"] = {"type": "Point", "coordinates": [round(rng.uniform(-180, 180), rng.randint(0, 9)),
                                                                rng.uniform(-90, 90)]}
    elif r < 0.8:
        feature["geometry"] = None
    return feature if rng.random() < 0.97 else rng.choice([3, None, "x", [1]])


@pytest.mark.parametrize("osm", [True, False])
def test_differential_against_reference(osm):
    rng = random.Random(95 + osm)
    features = [random_feature(rng, osm) for _ in range(5_000)]
    doc = fc(*features)
    source = "osm" if osm else "city-trees"
    expected = ref.dumps(ref.normalize(json.loads(doc, parse_int=ref.loads_int), source, "p" if not osm else None))
    assert qc.trees_normalize(doc, source, "p" if not osm else None).decode() == expected



# Features given in text forms that a value tree hides: blanks, escapes, repeated members and
# numbers not in the written form. Every value that passes through comes out as its plain text.
# (feature text, source, expected output feature text)
TEXT_FORMS = [
    # Blanks and number forms inside a copied geometry; -0 is the double -0.0.
    ('{ "geometry" : { "type" : "Point" ,\n "coordinates" : [ 16.370 , 1E2 , -0 , 4.2e+1 ] } }', "osm",
     '{"type":"Feature","id":"node/0","geometry":{"type":"Point","coordinates":[16.37,100.0,-0.0,42.0]},'
     '"properties":' + ref.dumps(osm_props()) + '}'),
    # A key written with escapes is the same key; a repeated member keeps its first place and last value.
    ('{"properties":{"oth\\u0065r_tags":"\\"genus\\"=>\\"Tilia\\"","natural":1,"natural":"wood"}}', "osm",
     '{"type":"Feature","id":"node/0","geometry":{},"properties":'
     + ref.dumps(osm_props(natural="wood", height_m=14.0, diameter_m=9.1, height_source="genus:tilia",
                           height_confidence="medium", genus="tilia")) + '}'),
    # A repeated "properties" whose last value is not an object: the feature has no properties.
    ('{"properties":{"osm_id":"7"},"properties":[1],"geometry":null}', "osm",
     '{"type":"Feature","id":"node/0","geometry":{},"properties":' + ref.dumps(osm_props()) + '}'),
    # A repeated geometry: the last one, here null, counts.
    ('{"geometry":{"type":"Point"},"geometry":null,"properties":{"osm_id":12}}', "osm",
     '{"type":"Feature","id":"node/12","geometry":{},"properties":' + ref.dumps(osm_props()) + '}'),
    # String escapes undone where JSON does not require them, kept where it does.
    ('{"properties":{"species":"\\u00e9\\/\\ud83d\\ude00\\t\\u001f","leaf_type":{"b" : [ 1.50 ] , "a":"\\""}}}',
     "osm", '{"type":"Feature","id":"node/0","geometry":{},"properties":'
     + ref.dumps(osm_props(species="\u00e9/\U0001F600\t\u001f", leaf_type={"b": [1.5], "a": '"'},
                           genus="\u00e9/\U0001F600")) + '}'),
    # Inventory trees: the fallback id hashes the plain text of the coordinates, not their text.
    ('{"geometry":{"coordinates":[ 16.370,48.2 ],"type":"Point"},"properties":{"height":1.50,"species":[ ]}}',
     "v", '{"type":"Feature","id":"city/' + ref.fallback_id({"coordinates": [16.37, 48.2]}) + '",'
     '"geometry":{"coordinates":[16.37,48.2],"type":"Point"},"properties":'
     + ref.dumps(city_props("v", height="1.5", species=[])) + '}'),
    ('{"properties":{"source_id":{"k" : 1E0},"diameter_crown":{"x":[ -0 ]},"height":"\\u0031\\u0032"}}', "v",
     '{"type":"Feature","id":"city/{\\"k\\":1.0}","geometry":{},"properties":'
     + ref.dumps(city_props("v", height="12", diameter_crown='{"x":[-0.0]}')) + '}'),
]


@pytest.mark.parametrize("text,source,expected", TEXT_FORMS)
def test_text_forms_written_plain(text, source, expected):
    out = qc.trees_normalize('{"features":[' + text + "]}", source)
    assert out.decode() == '{"type":"FeatureCollection","features":[' + expected + "]}"


def text_document(seed, n):
    """A document text with blanks, escapes, repeated members and odd number forms throughout."""
    rng = random.Random(seed)
    blank = lambda: rng.choice(["", "", "", " ", "\n ", "\t"])

    def string(s):
        out = []
        for ch in s:
            if ch in '"\\' or ord(ch) < 0x20:
                out.append("\\" + ch if ch in '"\\' else "\\u%04x" % ord(ch))
            elif rng.random() < 0.1:
                out.append(json.dumps(ch, ensure_ascii=True)[1:-1] if ord(ch) > 0x7f else "\\u%04x" % ord(ch))
            else:
                out.append(ch)
        return '"' + "".join(out) + '"'

    def number():
        return rng.choice(["0", "-0", "12", "-3", "1.50", "1e2", "1E-7", "0.00001", "17.0", "16.370", "1e16", "-0.0",
                           "123456789012345678901", "18446744073709551615", "-9223372036854775808", "4.2e+1"])

    def value(depth=0):
        r = rng.random()
        if depth > 2 or r < 0.6:
            return rng.choice([number, lambda: string(rng.choice(["tree", "12 m", 'a"b', "\u00e9\u3000x", "", " 7 ",
                                                                  "Tilia cordata", "\U0001F600", "\x01/"])),
                               lambda: "null", lambda: "true", lambda: "false"])()
        if r < 0.8:
            return "[" + ",".join(blank() + value(depth + 1) + blank() for _ in range(rng.randint(0, 3))) + "]"
        return obj([(rng.choice(["a", "b", "coordinates"]), value(depth + 1)) for _ in range(rng.randint(0, 3))])

    def obj(members):
        return "{" + ",".join(blank() + string(k) + blank() + ":" + blank() + v + blank() for k, v in members) + "}"

    def hstore():
        pairs = []
        for _ in range(rng.randint(0, 5)):
            key = rng.choice(["genus", "species", "taxon", "height", "diameter_crown", "circumference", "natural",
                              "source", "leaf_type", 'q\\"k'])
            val = rng.choice(["Tilia", "Sophora x", "12 m", "inf", "0", "3 meter", 'Acer\\"', "\u00a09\u3000", ""])
            pairs.append(rng.choice([f'"{key}"=>"{val}"'] * 8 + [f'"{key}"=>NULL', f'"{key}"=>x']))
        return ", ".join(pairs)

    def feature():
        if rng.random() < 0.03:
            return value()
        props = [(k, value()) for k in rng.sample(["osm_id", "@id", "natural", "height", "genus", "species",
                                                  "source_id", "diameter_crown", "circumference", "source"],
                                                 rng.randint(0, 5))]
        if rng.random() < 0.7:
            props.append(("other_tags", string(hstore())))
        if props and rng.random() < 0.1:
            props.append((rng.choice(props)[0], value()))
        rng.shuffle(props)
        members = [("type", '"Feature"'), ("properties", obj(props) if rng.random() < 0.95 else value())]
        r = rng.random()
        if r < 0.7:
            geometry = [("type", '"Point"'), ("coordinates", "[" + number() + "," + blank() + number() + "]")]
            if rng.random() < 0.1:
                geometry.append(("coordinates", value()))
            members.append(("geometry", obj(geometry)))
        elif r < 0.85:
            members.append(("geometry", rng.choice(["null", value()])))
        if rng.random() < 0.05:
            members.append((rng.choice(["properties", "geometry"]), value()))
        rng.shuffle(members)
        return obj(members)

    return '{"type":"FeatureCollection",' + blank() + '"features":[' + ",".join(feature() for _ in range(n)) + "]}"


def read_int(text):
    return -0.0 if text == "-0" else ref.loads_int(text)


@pytest.mark.parametrize("source,prefix", [("osm", None), ("city-trees", 'p"q')])
def test_text_forms_differential_against_reference(source, prefix):
    for seed in range(4):
        doc = text_document(seed, 1_500)
        expected = ref.dumps(ref.normalize(json.loads(doc, parse_int=read_int), source, prefix))
        assert qc.trees_normalize(doc, source, prefix).decode() == expected, seed


def peak_growth_of_normalising(path):
    """A child process normalises the document at `path`; returns the growth of its resident peak
    (VmHWM, which starts afresh with the process image) from before the document was read, and the
    sizes of the input and the output."""
    import os
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent(r"""
        import sys
        sys.path.insert(0, sys.argv[1])
        import quenlor_core as qc

        def hwm():
            for line in open("/proc/self/status"):
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024

        qc.trees_normalize(b'{"features":[{},{}]}', "osm")  # the pool and its threads started
        base = hwm()
        doc = open(sys.argv[2], "rb").read()
        out = qc.trees_normalize(doc, "osm")
        print(hwm() - base, len(doc), len(out))
    """)
    done = subprocess.run([sys.executable, "-c", code, os.path.dirname(qc.__file__), str(path)],
                          capture_output=True, text=True, check=True)
    return tuple(map(int, done.stdout.split()))


def test_peak_memory_near_input_and_output(tmp_path):
    # The peak may grow by at most the input plus 1.3 x the output: the written pieces and the
    # result are never both whole.
    genera = ["Tilia", "Acer", "Quercus"]
    features = ",".join(
        '{"type":"Feature","geometry":{"type":"Point","coordinates":[%.7f,48.2]},"properties":{"osm_id":"%d",'
        '"natural":"tree","other_tags":"\\"genus\\"=>\\"%s\\", \\"height\\"=>\\"%d m\\""}}'
        % (16.3 + i * 1e-6, i + 1, genera[i % 3], 3 + i % 28) for i in range(150_000))
    (tmp_path / "trees.json").write_text('{"type":"FeatureCollection","features":[' + features + "]}")
    growth, size_in, size_out = peak_growth_of_normalising(tmp_path / "trees.json")
    assert size_out > size_in > 20_000_000
    assert growth <= size_in + 1.3 * size_out, (growth, size_in, size_out)


def test_peak_memory_of_one_huge_feature(tmp_path):
    # One feature of 14 MB: the peak may grow by the input, the output and one more copy of that
    # feature's text (a value tree of it took twice as much again).
    coords = ",".join("[%.7f,%.7f]" % (16 + i * 1e-7, 48 + i * 1e-7) for i in range(600_000))
    (tmp_path / "big.json").write_text(
        '{"features":[{"geometry":{"type":"LineString","coordinates":[' + coords + ']},"properties":{"osm_id":1}}]}')
    growth, size_in, size_out = peak_growth_of_normalising(tmp_path / "big.json")
    assert size_out > 14_000_000
    assert growth <= size_in + 2.3 * size_out, (growth, size_in, size_out)
