"""Plain-Python references of the host rules, written from their rules alone: the oracles of
the host-rules tests and the peers of bench/host_rules.py."""
import hashlib
import json

MAX_ATTEMPTS = 3


def idempotency_key(run_id, job_key, attempt):
    return hashlib.sha256(f"ql-idem-v1|{run_id}|{job_key}|{attempt}".encode()).hexdigest()


OUTCOMES = {"accepted": 0, "failed": 1, "uncertain": 2}


def _tag(v):
    """A tag given as a string or as {"tag": null}."""
    if isinstance(v, dict):
        (name, _), = v.items()
        return name
    return v


def _key_state(k):
    if isinstance(k, list):
        k = dict(zip(["key", "submit", "jobStatus", "attempt"], k))
    job = k.get("jobStatus")
    return k["key"], _tag(k["submit"]), None if job is None else _tag(job), k.get("attempt")


def plan_from_value(doc):
    """The retry plan of an already parsed, valid schedule, as the compact JSON text."""
    if isinstance(doc, list):
        doc = dict(zip(["runId", "freshRunId", "keys"], doc))
    run_id, fresh = doc.get("runId"), doc.get("freshRunId")
    own = run_id is not None
    chosen = run_id if own else fresh
    if chosen is None:
        raise ValueError("retry plan: the schedule has no run id and no fresh run id was given")
    if chosen == "":
        raise ValueError("retry plan: the run id is empty")
    merged = {}  # insertion-ordered: order of first appearance
    for k in doc.get("keys") or []:
        key, submit, job, attempt = _key_state(k)
        e = merged.get(key)
        if e is None:
            merged[key] = [submit, job, attempt]
            continue
        if OUTCOMES[submit] > OUTCOMES[e[0]]:
            e[0] = submit
        if e[1] is None:
            e[1] = job
        if attempt is not None:
            e[2] = attempt if e[2] is None else max(e[2], attempt)
    resubmit, exhausted, held, attempts = [], [], [], {}
    for key, (submit, job, attempt) in merged.items():
        a = 1 if attempt is None else attempt
        reason = None
        if submit == "failed":
            reason = "failedSubmit"
        elif job is not None:
            if job == "failed":
                reason = "computeFailed"
        elif submit == "uncertain":
            if own:
                resubmit.append({"key": key, "attempt": a, "idempotencyKey": idempotency_key(chosen, key, a),
                                 "reason": "uncertain"})
            else:
                held.append(key)
        if reason is not None:
            if a < MAX_ATTEMPTS:
                a += 1
                resubmit.append({"key": key, "attempt": a, "idempotencyKey": idempotency_key(chosen, key, a),
                                 "reason": reason})
            else:
                exhausted.append(key)
        if a >= 2:
            attempts[key] = a
    ordered = {k: attempts[k] for k in sorted(attempts, key=lambda s: s.encode())}
    out = {"runId": chosen, "resubmit": resubmit, "exhausted": exhausted, "heldUncertain": held,
           "attempts": ordered}
    return json.dumps(out, separators=(",", ":"), ensure_ascii=False)


def plan_area_retry(text):
    return plan_from_value(json.loads(text))


# ---------------------------------------------------------------------------------------------
# Direct-sun context-loss estimate

import decimal
import math

DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
FIRST_DAY = [1, 32, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335]
K = 0.017453292519943295
DEG = 57.29577951308232


def _digits(x):
    """Shortest round-trip digits and the decimal exponent of the first one (x finite, != 0)."""
    d = decimal.Decimal(repr(abs(x)))
    sign, digits, exp = d.as_tuple()
    digits = "".join(map(str, digits)).rstrip("0") or "0"
    first = len(d.as_tuple().digits) + exp - 1
    return digits, first


def rendered(x):
    """JSON number text: plain with a fraction digit for exponents -5..15, else d[.ddd]e±X."""
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    digits, e = _digits(x)
    if -5 <= e <= 15:
        if e >= 0:
            whole = digits[: e + 1].ljust(e + 1, "0")
            frac = digits[e + 1:] or "0"
        else:
            whole, frac = "0", "0" * (-e - 1) + digits
        return f"{sign}{whole}.{frac}"
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{mant}e{'+' if e >= 0 else '-'}{abs(e)}"


def py_num(x):
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    t = format(decimal.Decimal(repr(x)), "f")
    return t if "." in t else t + ".0"


def fixed(x, n):
    return "nan" if math.isnan(x) else f"{x:.{n}f}"


def _num(x):
    return "null" if x is None or not math.isfinite(x) else rendered(x)


def _int(v):
    return "null" if v is None else str(v)


def _result(severity, message, elev=None, m=None, d=None, h=None, pattern=None, breakeven=0.0, typ=None, mx=None):
    return ("{" + f'"severity":{json.dumps(severity)},"message":{json.dumps(message, ensure_ascii=False)},'
            f'"min_sun_elevation_deg":{_num(elev)},"min_sun_elevation_month":{_int(m)},'
            f'"min_sun_elevation_day":{_int(d)},"min_sun_elevation_hour":{_int(h)},'
            f'"pattern":{"null" if pattern is None else json.dumps(pattern)},'
            f'"buffer_breakeven_height_m":{_num(breakeven)},"shadow_at_typical_building_m":{_num(typ)},'
            f'"shadow_at_max_building_m":{_num(mx)}' + "}")


def sun_context(lat, start_month, start_day, start_hour, end_month, end_day, end_hour, lon=0.0,
                timezone_offset_h=None, buffer_m=128.0, typical_building_height_m=25.0, max_building_height_m=None):
    typ = typical_building_height_m
    if not (typ > 0) and not math.isnan(typ):
        return _result("info", "Cannot evaluate: typical_building_height_m must be positive.")
    for name, v, lo, hi in (("start_month", start_month, 1, 12), ("end_month", end_month, 1, 12),
                            ("start_day", start_day, 1, 31), ("end_day", end_day, 1, 31),
                            ("start_hour", start_hour, 0, 23), ("end_hour", end_hour, 0, 23)):
        if not lo <= v <= hi:
            return _result("info", f"Cannot evaluate: {name}={v} out of range [{lo}, {hi}].")
    if not abs(lat) <= 90:
        return _result("info", f"Cannot evaluate: lat={py_num(lat)} out of range [-90, 90].")
    if not abs(lon) <= 180:
        return _result("info", f"Cannot evaluate: lon={py_num(lon)} out of range [-180, 180].")
    if end_month >= start_month:
        months = list(range(start_month, end_month + 1))
    else:
        months = list(range(start_month, 13)) + list(range(1, end_month + 1))
    if timezone_offset_h is not None:
        z = timezone_offset_h
    else:
        q = lon / 15
        f = math.floor(q)
        if abs((q - f) - 0.5) < 1e-9:
            z = f if f % 2 == 0 else f + 1
        else:
            r = math.floor(abs(q))
            r = r + 1 if abs(q) - r >= 0.5 else r
            z = r if q >= 0 else -r
    c = lon / 15 - z
    phi = lat * K
    count = 0
    low, low_at = 90.0, (None, None, None)
    useful = None
    for i, m in enumerate(months):
        first = start_day if i == 0 else 1
        first = max(min(first, DAYS[m - 1]), 1)
        last = min(end_day, DAYS[m - 1]) if i == len(months) - 1 else DAYS[m - 1]
        for d in range(first, last + 1):
            n = (FIRST_DAY[m - 1] - 1) + d
            decl = math.sin(((n - 81) * 0.9863013698630136) * K) * 23.45 * K
            a = math.sin(decl) * math.sin(phi)
            b = math.cos(decl) * math.cos(phi)
            for h in range(start_hour, end_hour + 1):
                H = ((h + c) - 12) * 15 * K
                s = math.cos(H) * b + a
                s = -1.0 if s < -1 else (1.0 if s > 1 else s)
                e = math.asin(s) * DEG
                count += 1
                if e < low:
                    low, low_at = e, (m, d, h)
                if e >= 1.0 and (useful is None or e < useful[0]):
                    useful = (e, m, d, h)
    if count == 0:
        return _result("info", "Cannot evaluate: the supplied date range produced zero samples (start_day exceeds "
                               "the maximum day for the only month sampled).")
    if useful is None:
        return _result("info", f"No useful direct sun in the window at lat {fixed(lat, 2)}°: every sampled hour is "
                               "below the horizon. The context-buffer warning does not apply because direct sun "
                               "hours will be approximately zero everywhere.", low, *low_at)
    E, m, d, h = useful
    t = math.tan(E * K)
    breakeven = buffer_m * t
    shadow_typ = typ / t
    has_max = max_building_height_m is not None and max_building_height_m != 0.0
    shadow_max = max_building_height_m / t if has_max else None

    def fmax(a, b):
        return b if math.isnan(a) else (a if math.isnan(b) else max(a, b))

    ref = fmax(typ, max_building_height_m) if has_max else fmax(typ, 0.0)
    try:
        ratio = breakeven / ref
    except ZeroDivisionError:
        ratio = math.nan if breakeven == 0 or math.isnan(breakeven) else math.copysign(math.inf, breakeven)
    date = f"{m:02d}-{d:02d} {h:02d}:00"
    north = lat >= 0
    season = ("winter" if north else "summer") if m in (11, 12, 1, 2) else \
        (("summer" if north else "winter") if m in (5, 6, 7, 8) else "shoulder season")
    tod = "early morning" if h <= 8 else "late morning" if h <= 11 else "midday" if h <= 13 else \
        "afternoon" if h <= 16 else "late afternoon"
    pattern = f"{'Northern' if north else 'Southern'} hemisphere, {season}, {tod}"
    conf = f"{fixed(typ, 0)} m typical" + (f" / {fixed(max_building_height_m, 0)} m max" if has_max else "")
    f0 = lambda x: fixed(x, 0)  # noqa: E731
    if ratio >= 1.0:
        sev = "ok"
        msg = (f"Context buffer is sufficient. The lowest sun elevation in this window is {f0(E)}° on {date} "
               f"({pattern}); the {f0(buffer_m)} m buffer covers shadows from buildings up to {f0(breakeven)} m, "
               f"exceeding the configured {conf}.")
    elif ratio >= 0.5:
        sev = "marginal"
        msg = (f"Context buffer is borderline. At {f0(E)}° sun on {date} ({pattern}) the {f0(buffer_m)} m buffer "
               f"covers buildings up to {f0(breakeven)} m. Buildings taller than {f0(breakeven)} m within "
               f"{f0(shadow_typ - buffer_m)} m of a tile edge will lose some shadow context. Cell interiors are "
               "reliable; tile edges may show artefacts.")
    elif ratio >= 0.2:
        sev = "warning"
        msg = (f"Context buffer is too small for the chosen sun angle. At {f0(E)}° on {date} ({pattern}), {conf} "
               f"buildings cast approximately {f0(shadow_typ)} m shadows but the buffer is only {f0(buffer_m)} m. "
               f"Shadows from buildings up to {f0(shadow_typ - buffer_m)} m beyond each tile edge are not modelled. "
               "Consider using a 50 % tile overlap or restricting the time window to higher-sun hours.")
    else:
        sev = "critical"
        msg = (f"Context buffer is severely insufficient. Sun elevation reaches {f0(E)}° on {date} ({pattern}). "
               f"The {f0(buffer_m)} m buffer covers only buildings up to {fixed(breakeven, 1)} m, well below the "
               f"configured {conf}. Most shadow context is missing at tile edges; results are reliable only deep "
               "in tile interiors. Recommend either restricting the time window above the horizon or increasing "
               "the geometry-context size.")
    return _result(sev, msg, E, m, d, h, pattern, breakeven, shadow_typ, shadow_max)
