"""analytical_from_gbxml: the model document, the refusals, units, north and spaces."""
import json
import math
import xml.etree.ElementTree as ET

import pytest

import quenlor_core as qc
from gbxml_files import doc, loop, space, surface

EMPTY = (b'{"version":1,"source":"gbxml","northApplied":0.0,"zones":[],"surfaces":[],"openings":[],'
         b'"constructions":[],"shades":[],"warnings":["length-unit-default: 1 no known root lengthUnit; '
         b'coordinates read as metres"]}')


def model(text):
    return json.loads(qc.analytical_from_gbxml(text))


def zones(text):
    return model(text)["zones"]


def test_smallest_document_exact_bytes_from_bytes_and_str():
    assert qc.analytical_from_gbxml(b"<gbXML><Campus/></gbXML>") == EMPTY
    assert qc.analytical_from_gbxml("<gbXML><Campus/></gbXML>") == EMPTY
    assert qc.analytical_from_gbxml(data="<gbXML><Campus/></gbXML>") == EMPTY


@pytest.mark.parametrize("arg", [bytearray(b"<gbXML><Campus/></gbXML>"), 5, None, memoryview(b"<a/>")])
def test_non_document_arguments_raise_type_error(arg):
    with pytest.raises(TypeError, match="^expected a document as str or bytes$"):
        qc.analytical_from_gbxml(arg)


def utf16(text, order):
    mark = b"\xff\xfe" if order == "le" else b"\xfe\xff"
    return mark + text.encode("utf-16-" + order)


def test_utf16_with_mark_and_odd_byte_and_utf8_mark_read_the_same():
    text = doc(space("Sp-\u00e9\U0001F600"))
    plain = qc.analytical_from_gbxml(text.encode())
    assert qc.analytical_from_gbxml(utf16(text, "le") + b"\x00") == plain
    assert qc.analytical_from_gbxml(utf16(text, "be")) == plain
    assert qc.analytical_from_gbxml(b"\xef\xbb\xbf" + text.encode()) == plain
    assert qc.analytical_from_gbxml("\ufeff" + text) == plain
    assert json.loads(plain)["zones"][0]["id"] == "Sp-\u00e9\U0001F600"


NOT_TEXT = "gbXML is not UTF-8 or UTF-16 text"
NOT_XML = "gbXML is not well-formed XML: "
NOT_GBXML = "not a gbXML document: "


@pytest.mark.parametrize("data,prefix,exact", [
    (b"\xff\xfe" + b"\x00\xdc" + "<gbXML/>".encode("utf-16-le"), NOT_TEXT, True),    # lone low surrogate
    (b"\xff\xfe" + "<gbXML/>".encode("utf-16-le") + b"\x00\xd8", NOT_TEXT, True),    # high at the end
    (b"\xfe\xff" + b"\xd8\x00\x00\x41", NOT_TEXT, True),                              # high, then no low
    (b"<gbXML><Campus/></gbXML>\xc3", NOT_TEXT, True),
    (b"\xef\xbb\xbf<gbXML><Campus/></gbXML>\xc3", NOT_TEXT, True),
    (b"\xff\xfe", NOT_XML, False),                                                     # the mark only
    ("<gbXML><Campus/></gbXML>".encode("utf-16-le"), NOT_XML, False),                  # no mark
    (b"", NOT_XML, False),
    (b"<gbXML><Campus></gbXML>", NOT_XML, False),
    (b"<!DOCTYPE gbXML><gbXML><Campus/></gbXML>", NOT_XML, False),
    (b'<!DOCTYPE gbXML [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><gbXML><Campus>&b;</Campus></gbXML>',
     NOT_XML, False),
    (b'<!DOCTYPE gbXML [<!ENTITY x SYSTEM "file:///etc/passwd">]><gbXML><Campus>&x;</Campus></gbXML>',
     NOT_XML, False),
    (b"<gbXML><Campus>&undefined;</Campus></gbXML>", NOT_XML, False),
    (b'<gbXML a="&undefined;"><Campus/></gbXML>', NOT_XML, False),
    (b"<gbXML><Campus>&#0;</Campus></gbXML>", NOT_XML, False),
    (b"<gbXML><Campus>a & b</Campus></gbXML>", NOT_XML, False),
    (b"<gb:gbXML><gb:Campus/></gb:gbXML>", NOT_XML, False),
    (b'<gbXML><Campus p:id="1"/></gbXML>', NOT_XML, False),
    (b"<gbXML><Campus/></gbXML>\x00", NOT_XML, False),
    (b"<GBXML><Campus/></GBXML>", NOT_GBXML + "the root element is not gbXML", True),
    (b"<gbXML/>", NOT_GBXML + "no Campus element", True),
    (b"<gbXML><Site><Campus/></Site></gbXML>", NOT_GBXML + "no Campus element", True),
])
def test_refusals(data, prefix, exact):
    with pytest.raises(ValueError) as err:
        qc.analytical_from_gbxml(data)
    msg = str(err.value)
    if exact:
        assert msg == prefix
    else:
        assert msg.startswith(prefix) and len(msg) > len(prefix)


# What an XML 1.0 parser refuses, each named with where it stands; the same document without the
# fault reads.
@pytest.mark.parametrize("data, fault", [
    (b"<gbXML><Campus/></gbXML><gbXML><Campus/></gbXML>", "a second root element at offset 24"),
    (b"<gbXML><Campus/></gbXML>text", "character data outside the root element at offset 24"),
    (b"text<gbXML><Campus/></gbXML>", "character data outside the root element at offset 0"),
    (b'<gbXML a="1" a="2"><Campus/></gbXML>', 'duplicate attribute "a" at offset 1'),
    (b"<gbXML><Campus>\x01</Campus></gbXML>", "character U+0001 at offset 15"),
    (b'<gbXML a="\x1b"><Campus/></gbXML>', "character U+001B at offset 10"),
    (b'<gbXML a="1<2"><Campus/></gbXML>', "'<' in an attribute value at offset 11"),
])
def test_not_well_formed_xml(data, fault):
    with pytest.raises(ValueError) as err:
        qc.analytical_from_gbxml(data)
    assert str(err.value) == NOT_XML + fault
    with pytest.raises(ValueError) as err:
        qc.analytical_from_gbxml(data.decode())
    assert str(err.value) == NOT_XML + fault


def test_markup_around_the_root_still_reads():
    text = ('<?xml version="1.0"?>\n<!-- exported --><gbXML a="x>y" b=\'"\'><Campus/></gbXML>\r\n'
            '<?pi tail?><!-- end -->\n')
    assert qc.analytical_from_gbxml(text) == EMPTY


def test_namespaces_and_prefixes_read_the_same():
    plain = b'<gbXML lengthUnit="Meters"><Campus><Building><Space id="a"/></Building></Campus></gbXML>'
    spaced = (b'<gbXML xmlns="http://www.gbxml.org/schema" lengthUnit="Meters"><Campus><Building>'
              b'<Space id="a"/></Building></Campus></gbXML>')
    prefixed = (b'<g:gbXML xmlns:g="http://www.gbxml.org/schema" g:lengthUnit="Meters"><g:Campus><g:Building>'
                b'<g:Space g:id="a"/></g:Building></g:Campus></g:gbXML>')
    out = qc.analytical_from_gbxml(plain)
    assert qc.analytical_from_gbxml(spaced) == out
    # A namespace declaration is not an attribute: xmlns:id declares a prefix, it names no space.
    declared = plain.replace(b'<Space id="a"/>', b'<Space xmlns:id="urn:x" id="a"/>')
    assert qc.analytical_from_gbxml(declared) == out
    assert qc.analytical_from_gbxml(prefixed) == out
    # lxml, reading namespaces properly, agrees on the local names read.
    etree = pytest.importorskip("lxml.etree")
    root = etree.fromstring(prefixed)
    assert etree.QName(root).localname == "gbXML"
    assert [etree.QName(e).localname for e in root.iter()] == ["gbXML", "Campus", "Building", "Space"]


def test_entities_and_character_references_resolve():
    text = doc(space("a&amp;b&#x41;&#66;&lt;", "<Name> x &quot;y&apos; </Name>"))
    z = zones(text)[0]
    assert z["id"] == ET.fromstring(text).find(".//{*}Space").get("id") == "a&bAB<"
    assert z["name"] == "x \"y'"


@pytest.mark.parametrize("area,literal", [
    ("1", "1.0"), ("0.1", "0.1"), ("1e-6", "1e-6"), ("0.00001", "0.00001"), ("1e16", "1e+16"),
    (str(2 ** 60), "1.152921504606847e+18"), ("-0", "-0.0"), ("12345678.5", "12345678.5"),
])
def test_number_forms(area, literal):
    out = qc.analytical_from_gbxml(doc(space("s", f"<Area>{area}</Area>")))
    assert f'"floorArea":{literal}'.encode() in out


def area_of(inner, root_attrs=' lengthUnit="Meters" areaUnit="SquareMeters"'):
    m = model(doc(space("sp", inner), root_attrs=root_attrs))
    return m["zones"][0].get("floorArea"), m["warnings"]


def test_units_of_declared_quantities():
    a, w = area_of("<Area>100</Area>", ' lengthUnit="Feet" areaUnit="SquareFeet"')
    assert abs(a - 9.290304) <= 1e-12
    assert not any(x.startswith("unit-unknown") for x in w)
    a, w = area_of('<Area unit="SquareMeters">100</Area>', ' lengthUnit="Feet" areaUnit="SquareFeet"')
    assert a == 100.0
    a, w = area_of('<Area unit="SquareFurlongs">100</Area>')
    assert a is None
    assert w == ["unit-unknown: 1 values with an unknown unit attribute ignored (first: sp)",
                 "zone-no-surfaces: 1 zones with no surface (first: sp)"]
    a, w = area_of("<Area>100</Area>", ' lengthUnit="Meters"')
    assert a is None and w[0].startswith("unit-unknown: 1 ")
    m = model(doc(space("v", '<Volume unit="CubicFeet">1000</Volume>')))
    assert abs(m["zones"][0]["volume"] - 1000 * 0.3048 ** 3) <= 1e-9


@pytest.mark.parametrize("inner,expected", [
    ("<Area> \n 12.5 \t\n</Area>", 12.5),
    ("<Area><!-- first -->12.5</Area>", None),
    ("<Area>inf</Area>", None),
    ("<Area>nan</Area>", None),
    ("<Area>12,5</Area>", None),
    ("<Area></Area>", None),
    ("<Area><![CDATA[12.5]]></Area>", 12.5),
    ("<Area>1<![CDATA[2.]]>5</Area>", 12.5),
])
def test_number_text(inner, expected):
    a, w = area_of(inner)
    assert a == expected
    assert not any(x.startswith("unit-unknown") for x in w)


@pytest.mark.parametrize("attrs,first", [
    (' lengthUnit="Feet"', None),
    (' lengthUnit="feet"', "length-unit-default: 1 no known root lengthUnit; coordinates read as metres"),
    ("", "length-unit-default: 1 no known root lengthUnit; coordinates read as metres"),
])
def test_length_unit(attrs, first):
    pts = [(0, 0, 0), (10, 0, 0), (10, 10, 0), (0, 10, 0)]
    m = model(doc(space("a") + "", root_attrs=attrs) .replace(
        "</Building>", "</Building>" + surface("F", "SlabOnGrade", ["a"], pts)))
    scale = 0.3048 if attrs == ' lengthUnit="Feet"' else 1.0
    assert m["surfaces"][0]["polygon"][1] == [10 * scale, 0.0, 0.0]
    if first:
        assert m["warnings"][0] == first
    else:
        assert not any(w.startswith("length-unit-default") for w in m["warnings"])


def test_north_rotation_and_warning_order():
    wall = [(0, 0, 0), (10, 0, 0), (10, 0, 3), (0, 0, 3)]   # normal (0, -1, 0)
    north = [(10, 10, 0), (0, 10, 0), (0, 10, 3), (10, 10, 3)]  # normal (0, 1, 0)
    body = space("a") + "</Building>" + surface("W", "ExteriorWall", ["a"], wall) + \
        surface("N", "ExteriorWall", ["a"], north) + "<Building>"
    text = doc(body, root_attrs="", campus_extra="<Location><CADModelAzimuth>90</CADModelAzimuth></Location>")
    m = model(text)
    assert m["northApplied"] == 90.0
    assert m["warnings"][:2] == [
        "length-unit-default: 1 no known root lengthUnit; coordinates read as metres",
        "north-rotation-applied: 1 non-zero CADModelAzimuth: rotation applied clockwise per the XSD text "
        "(direction unverified on a real export)"]
    n = next(s for s in m["surfaces"] if s["id"] == "N")
    assert n["normal"] == [1.0, 6.123233995736766e-17, 0.0]
    theta = 90 * 0.017453292519943295
    s_, c_ = math.sin(theta), math.cos(theta)
    for (x, y, z), got in zip(north, n["polygon"]):
        assert got == [x * c_ + y * s_, y * c_ - x * s_, z]
    assert b'"northApplied":90.0' in qc.analytical_from_gbxml(text)
    zero = model(doc(space("a"), campus_extra="<Location><CADModelAzimuth>0</CADModelAzimuth></Location>"))
    assert zero["northApplied"] == 0.0
    assert not any(w.startswith("north-rotation") for w in zero["warnings"])


@pytest.mark.parametrize("value,expected", [
    ("InteriorSurface", "internal"), ("Centerline", "centreline"), ("ExteriorSurface", "external"),
    ("centerline", None), (None, None)])
def test_dimensions(value, expected):
    attrs = ' lengthUnit="Meters"' + (f' SurfaceReferenceLocation="{value}"' if value else "")
    m = model(doc(root_attrs=attrs))
    assert m.get("dimensions") == expected
    assert list(m)[:4] == ["version", "source"] + (["dimensions"] if expected else []) + ["northApplied"] + \
        ([] if expected else ["zones"])


@pytest.mark.parametrize("ctype,expected", [
    ("Heated", True), ("Cooled", True), ("HeatedAndCooled", True), ("Unconditioned", False),
    ("Vented", False), ("NaturallyVentedOnly", False), ("heated", None), ("", None), (None, None)])
def test_condition_type(ctype, expected):
    attrs = f' conditionType="{ctype}"' if ctype is not None else ""
    assert zones(doc(space("a", attrs=attrs)))[0].get("conditioned") == expected


def test_which_spaces_are_read_and_their_fields():
    body = (space("deep-holder", space("nested")) +
            '<Story><Group>' + space("two-down", '<CADObjectId>  </CADObjectId>', ' ifcGUID="guid-1"') +
            '</Group></Story>' +
            space("named", '<Name>  Office 1 </Name><CADObjectId> cad-7 </CADObjectId>', ' ifcGUID="g"') +
            space("blank", "<Name>   </Name>", ' ifcGUID=""') +
            space("dup", "<Area>1</Area>") + space("dup", "<Area>2</Area>"))
    text = doc(body, outside=space("root-level"), campus_extra=space("campus-level"))
    text = text.replace("</Campus>", '<Building id="b2">' + space("second-building") + "</Building></Campus>")
    z = zones(text)
    tree = ET.fromstring(text)
    ns = "{http://www.gbxml.org/schema}"
    expected = [s.get("id") for b in tree.find(ns + "Campus").findall(ns + "Building") for s in b.iter(ns + "Space")]
    assert [x["id"] for x in z] == expected
    assert "campus-level" not in expected and "root-level" not in expected
    by = {x["id"]: x for x in z}
    assert by["two-down"]["ref"] == "guid-1"
    assert by["named"]["ref"] == "cad-7" and by["named"]["name"] == "Office 1"
    assert by["blank"] == {"id": "blank", "ref": ""}
    assert by["nested"] == {"id": "nested"}
    assert [x.get("floorArea") for x in z if x["id"] == "dup"] == [1.0, 2.0]


def test_duplicate_space_ids_attach_surfaces_to_the_later_one():
    pts = [(0, 0, 0), (0, 10, 0), (10, 10, 0), (10, 0, 0)]
    text = doc(space("a", "<Name>first</Name>") + space("a", "<Name>second</Name>")).replace(
        "</Campus>", surface("F", "SlabOnGrade", ["a"], pts) + "</Campus>")
    m = model(text)
    assert len(m["zones"]) == 2
    assert m["surfaces"][0]["zone"] == "a"
    assert m["zones"][0].get("floorArea") is None and m["zones"][1]["floorArea"] == 100.0


def test_deeply_nested_elements_under_a_building():
    depth = 100_000
    body = "<g>" * depth + space("deep") + "</g>" * depth
    z = zones(doc(body))
    assert [x["id"] for x in z] == ["deep"]


def test_large_campus_reads_every_space():
    n = 400_000  # about 50 MB of text
    one = '<Space id="s{0}" conditionType="Heated"><Name>Room {0}</Name><Area>12.5</Area><Volume>30</Volume>' \
          '<CADObjectId>cad-{0}</CADObjectId><ShellGeometry id="g{0}"/></Space>\n'
    body = "".join(one.format(i) for i in range(n))
    text = doc(body).encode()
    assert len(text) > 45_000_000
    m = json.loads(qc.analytical_from_gbxml(text))
    assert len(m["zones"]) == n
    assert m["zones"][-1] == {"id": f"s{n - 1}", "ref": f"cad-{n - 1}", "name": f"Room {n - 1}",
                              "floorArea": 12.5, "volume": 30.0, "conditioned": True}
