"""The first-generation configuration identity: canonical text table, error texts and an oracle
property test against a Python transcription of the canonical text rules."""
import hashlib
import json
import math
import random
import struct
from decimal import Decimal, ROUND_HALF_UP

import pytest

import quenlor_core as qc


def identity_of_text(text):
    b = text.encode("utf-8")
    return hashlib.sha256(b"ql-geo/config/v1" + struct.pack("<Q", len(b)) + b).hexdigest()


# ---- a transcription of the canonical text ----

def rendered(negative, digits, point):
    n = len(digits)
    sign = "-" if negative else ""
    if 1 <= point <= 16 and point >= n:
        return sign + digits + "0" * (point - n) + ".0"
    if 1 <= point <= 16:
        return sign + digits[:point] + "." + digits[point:]
    if -4 <= point <= 0:
        return sign + "0." + "0" * (-point) + digits
    mant = digits[0] + ("." + digits[1:] if n > 1 else "")
    e = point - 1
    return sign + mant + "e" + ("+" if e >= 0 else "-") + str(abs(e))


def shortest_text(t):
    d = Decimal(repr(abs(t)))  # repr: the shortest digits that read back, the nearest of them
    _, digits, exp = d.as_tuple()
    s = "".join(map(str, digits)).rstrip("0") or "0"
    point = len(digits) + exp
    return rendered(math.copysign(1, t) < 0, s, point)


def float_text(x):
    p = x * 1e6
    if math.isinf(p):
        t = x
    elif abs(p) >= 2.0**52:  # already integral
        t = p / 1e6
    else:
        t = float(Decimal(p).quantize(Decimal(1), rounding=ROUND_HALF_UP)) / 1e6
    if t == math.trunc(t) and -2**63 <= t < 2**64:
        return str(int(t))
    return shortest_text(t)


def escape(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif o < 0x20:
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        if -2**63 <= v < 2**64:
            return str(v)
        return float_text(float(v))  # read as the nearest float
    if isinstance(v, float):
        return float_text(v)
    if isinstance(v, str):
        return escape(v)
    if isinstance(v, list):
        return "[" + ",".join(canonical(e) for e in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
    return "{" + ",".join(escape(k) + ":" + canonical(x) for k, x in items) + "}"


# ---- the table ----

CASES = [
    ('{"b":1,"a":[true,null,"x"]}', '{"a":[true,null,"x"],"b":1}'),
    ('{"a":0,"Z":1,"ab":2,"\uff5e":3,"\U0001F600":4}', '{"Z":1,"a":0,"ab":2,"\uff5e":3,"\U0001F600":4}'),
    ('{"x":1.23456789}', '{"x":1.234568}'),
    ('{"x":1234.5678915}', '{"x":1234.567892}'),
    ('{"x":[2.0000001,2.0,-0.0,-0]}', '{"x":[2,2,0,0]}'),
    ('{"x":[4.9e-7,5e-7,1.5e-6,9.5e-6,0.00012,0.1,123456789012.5]}',
     '{"x":[0,1e-6,2e-6,0.00001,0.00012,0.1,123456789012.5]}'),
    ('{"x":[9.3e18,1e20,-1e19,1.7976931348623157e308]}',
     '{"x":[9300000000000000000,1e+20,-1e+19,1.7976931348623157e+308]}'),
    ('{"x":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]}',
     '{"x":[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9223372036854775808]}'),
    ('{"x":[-1e300,2.5e-7,-2.5e-7,0.0000005,1e16,123.4]}', '{"x":[-1e+300,0,0,1e-6,10000000000000000,123.4]}'),
    ('{"s":"\\u0001\\t a/b \\u00e9 \\u007f \\"q\\" \\\\ \\/"}', '{"s":"\\u0001\\t a/b \u00e9 \u007f \\"q\\" \\\\ /"}'),
    ('{"a":1,"a":2}', '{"a":2}'),
    ('{}', '{}'),
    (' { "n" : { "z" : [ ] , "y" : { } } } ', '{"n":{"y":{},"z":[]}}'),
]


@pytest.mark.parametrize("text, canonical_text", CASES)
def test_canonical_texts(text, canonical_text):
    assert qc.config_hash(text) == identity_of_text(canonical_text)


def test_empty_object_preimage_is_26_bytes():
    assert qc.config_hash("{}") == hashlib.sha256(b"ql-geo/config/v1" + struct.pack("<Q", 2) + b"{}").hexdigest()
    assert len(b"ql-geo/config/v1" + struct.pack("<Q", 2) + b"{}") == 26


@pytest.mark.parametrize("text, message", [
    ("[]", "config_hash requires a JSON object, got an array"),
    ('"s"', "config_hash requires a JSON object, got a string"),
    ("null", "config_hash requires a JSON object, got null"),
    ("true", "config_hash requires a JSON object, got a boolean"),
    ("1.5", "config_hash requires a JSON object, got a number"),
    ("", "config is not valid JSON: EOF while parsing a value at line 1 column 0"),
    ("nul", "config is not valid JSON: EOF while parsing a value at line 1 column 3"),
    ('{"a":1} x', "config is not valid JSON: trailing characters at line 1 column 9"),
    ('{"a":1e400}', "config is not valid JSON: number out of range at line 1 column 10"),
])
def test_errors(text, message):
    with pytest.raises(ValueError) as info:
        qc.config_hash(text)
    assert str(info.value) == message


def test_argument_type():
    with pytest.raises(TypeError) as info:
        qc.config_hash(b"{}")
    assert str(info.value) == "argument 'config_json': 'bytes' object cannot be converted to 'PyString'"


# ---- oracle property ----

KEY_PARTS = ["a", "B", "z", "ab", "\uff5e", "\U0001F600", "\u00e9", "k1", "\x7f", "_"]
STR_PARTS = ["x", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/", "\u00e9", "\uff5e", "\U0001F600", "\x7f", " "]


def random_float(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(63)))[0] * rng.choice([1, -1])
    if kind == 1:
        return rng.uniform(-1e-5, 1e-5)
    if kind == 2:
        return 5e-324 * rng.randrange(1, 1000)
    if kind == 3:
        return rng.choice([1e308, -1.7976931348623157e308, 9.3e18, 1e19, 1.8446744073709552e19, 2.0**63, -2.0**63,
                           0.5e-6, 1.5e-6, 2.5e-6, -0.0, 0.0])
    if kind == 4:
        return round(rng.uniform(-1000, 1000), rng.randrange(0, 9))
    if kind == 5:
        return rng.uniform(-1e20, 1e20)
    if kind == 6:
        return 10.0 ** rng.randrange(-320, 308) * rng.uniform(1, 10)
    return rng.randrange(-10**7, 10**7) / 2e6  # exact halves at the sixth decimal


def random_int(rng):
    return rng.choice([0, 1, -1, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 10**30, -10**30,
                       rng.randrange(-2**64, 2**65)])


def random_value(rng, depth):
    k = rng.randrange(9 if depth < 4 else 6)
    if k == 0:
        return None
    if k == 1:
        return rng.random() < 0.5
    if k in (2, 3):
        return random_float(rng)
    if k == 4:
        return random_int(rng)
    if k == 5:
        return "".join(rng.choice(STR_PARTS) for _ in range(rng.randrange(6)))
    if k in (6, 7):
        return {"".join(rng.choice(KEY_PARTS) for _ in range(rng.randrange(1, 4))): random_value(rng, depth + 1)
                for _ in range(rng.randrange(6))}
    return [random_value(rng, depth + 1) for _ in range(rng.randrange(6))]


def test_random_documents_match_the_transcription():
    rng = random.Random(20240601)
    for _ in range(400):
        doc = {"root": random_value(rng, 0)}
        for _ in range(rng.randrange(4)):
            doc["".join(rng.choice(KEY_PARTS) for _ in range(rng.randrange(1, 4)))] = random_value(rng, 1)
        text = json.dumps(doc, ensure_ascii=rng.random() < 0.5)
        parsed = json.loads(text)
        assert qc.config_hash(text) == identity_of_text(canonical(parsed)), text


def test_one_value_has_one_identity_however_it_is_written():
    # From 2^32 up, rounding to six decimals moves the double of a short literal: the literal as
    # written is then not its text.
    for plain, exponent, text in [("1294567890122.0", "1.294567890122e12", "1294567890121.9998"),
                                  ("999999999999.0", "9.99999999999e11", "999999999999.0001")]:
        assert qc.config_hash('{"a":%s}' % plain) == qc.config_hash('{"a":%s}' % exponent)
        assert qc.config_hash('{"a":%s}' % plain) == identity_of_text('{"a":%s}' % text)
    rng = random.Random(116)
    for _ in range(3000):
        digits = str(rng.randrange(1, 10)) + "".join(str(rng.randrange(10)) for _ in range(rng.randrange(16)))
        exp = rng.randrange(-7, 301)  # of the first digit
        if exp >= 0:
            whole = (digits[:exp + 1]).ljust(exp + 1, "0")
            frac = digits[exp + 1:] or "0" * rng.randrange(0, 3)
            literal = whole + ("." + frac if frac else "")
        else:
            literal = "0." + "0" * (-exp - 1) + digits
        literal = rng.choice(["", "-"]) + literal
        sci = "%se%d" % (digits[0] + ("." + digits[1:] if len(digits) > 1 else ""), exp)
        sci = ("-" if literal[0] == "-" else "") + sci
        got = qc.config_hash('{"v":[%s]}' % literal)
        assert got == identity_of_text('{"v":[%s]}' % canonical(json.loads(literal))), literal
        if "." in literal:  # an integer literal stays an integer; its exponent form is a float
            assert got == qc.config_hash('{"v":[%s]}' % sci), literal
