"""config_hash of a ~10 MB configuration document against json.loads + a Python canonicaliser
(the same rules: keys by code point, floats rounded to six decimals, integral results as
integers, shortest text otherwise, a float-text memo) + hashlib on the same text. Target >= 20x.
Runs interleaved by benchlib.compare; medians with min and max, and the machine's load average
beside them."""
import hashlib
import json
import math
import os
import random
import struct

from benchlib import compare
import quenlor_core as qc


def rendered(negative, digits, point):
    n = len(digits)
    sign = "-" if negative else ""
    if 1 <= point <= 16 and point >= n:
        return sign + digits + "0" * (point - n) + ".0"
    if 1 <= point <= 16:
        return sign + digits[:point] + "." + digits[point:]
    if -4 <= point <= 0:
        return sign + "0." + "0" * (-point) + digits
    e = point - 1
    return sign + digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + ("+" if e >= 0 else "-") + str(abs(e))


def shortest(t):
    r = repr(abs(t))
    mant, _, exp = r.partition("e")
    intpart, _, frac = mant.partition(".")
    digits = (intpart + frac).lstrip("0")
    point = len(intpart) + (int(exp) if exp else 0)
    if intpart == "0":
        stripped = frac.lstrip("0")
        point = -(len(frac) - len(stripped)) + (int(exp) if exp else 0)
        digits = stripped
    digits = digits.rstrip("0") or "0"
    return rendered(math.copysign(1, t) < 0, digits, point)


def float_text(x, memo):
    s = memo.get(x)
    if s is not None:
        return s
    p = x * 1e6
    if math.isinf(p):
        t = x
    elif abs(p) >= 2.0**52:
        t = p / 1e6
    else:
        r = math.floor(abs(p))
        if abs(p) - r >= 0.5:
            r += 1
        t = math.copysign(r, p) / 1e6
    if t == math.trunc(t) and -2**63 <= t < 2**64:
        s = str(int(t))
    else:
        s = shortest(t)
    if len(memo) < 65536:
        memo[x] = s
    return s


def canonical(v, out, memo):
    if isinstance(v, dict):
        out.append("{")
        first = True
        for k in sorted(v):
            if not first:
                out.append(",")
            first = False
            out.append(json.dumps(k, ensure_ascii=False))
            out.append(":")
            canonical(v[k], out, memo)
        out.append("}")
    elif isinstance(v, list):
        out.append("[")
        first = True
        for e in v:
            if not first:
                out.append(",")
            first = False
            canonical(e, out, memo)
        out.append("]")
    elif isinstance(v, float):
        out.append(float_text(v, memo))
    else:
        out.append(json.dumps(v, ensure_ascii=False))  # str (same escapes here), int, bool, None


def py_config_hash(text):
    out = []
    canonical(json.loads(text), out, {})
    b = "".join(out).encode()
    return hashlib.sha256(b"ql-geo/config/v1" + struct.pack("<Q", len(b)) + b).hexdigest()


def document(target):
    rng = random.Random(3)
    doc = {"model": "energy-balance", "fields": {}, "weather": {}, "materials": [], "zones": {}}
    size = 0
    i = 0
    while size < target:
        series = [round(rng.uniform(-20, 40), 1) for _ in range(8760)]
        doc["weather"][f"series-{i}"] = series
        mats = [{"name": f"mat-{i}-{j}", "albedo": round(rng.random(), 3), "emissivity": round(rng.random(), 2),
                 "conductivity": rng.uniform(0.01, 3.0), "layers": [rng.randrange(1, 500) for _ in range(4)],
                 "note": "layer \u00e9 \"quoted\"", "active": rng.random() < 0.5} for j in range(200)]
        doc["materials"].extend(mats)
        doc["zones"][f"z{i}"] = {"setpoint": 21.5, "schedule": [rng.randrange(0, 2) for _ in range(168)]}
        size = len(json.dumps(doc))
        i += 1
    return json.dumps(doc)


def main():
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}")
    text = document(10_000_000)
    assert qc.config_hash(text) == py_config_hash(text)
    a, b = compare(lambda: qc.config_hash(text), lambda: py_config_hash(text), rounds=5)
    print(f"config_hash, {len(text) / 1e6:.1f} MB (target >= 20x), load average {os.getloadavg()[0]:.1f}")
    print(f"  python json.loads + canonicaliser + hashlib  {b.text()}")
    print(f"  quenlor_core.config_hash                      {a.text()}  {b.median / a.median:5.1f}x")

if __name__ == "__main__":
    main()
