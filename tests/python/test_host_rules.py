"""The host rules: idempotency keys, send classification, resend delays and area retry plans."""
import hashlib
import json
import math
import random

import pytest

import quenlor_core as qc
from host_rules_ref import plan_area_retry as ref_plan

# ---------------------------------------------------------------------------------------------
# Idempotency keys


@pytest.mark.parametrize("run_id, job_key, attempt", [
    ("run-7", "t-3-4", 2), ("", "", 0), ("R", "k1", 4294967295), ("é|ü", "t 1", 17), ("a\x00b", "\U0001f600", 1),
])
def test_idempotency_key_is_the_digest_of_the_unframed_preimage(run_id, job_key, attempt):
    pre = f"ql-idem-v1|{run_id}|{job_key}|{attempt}".encode()
    assert qc.area_idempotency_key(run_id, job_key, attempt) == hashlib.sha256(pre).hexdigest()


def test_idempotency_key_golden_and_collision_kept():
    assert qc.area_idempotency_key("run-7", "t-3-4", 2) == \
        "637154bd179cca8c5e6405fc4f9493fe82ecbb8a7cd2d35749c97a4924a77685"
    assert qc.area_idempotency_key(job_key="", attempt=0, run_id="") == \
        "f28ce3295f51ff583c09fd14f1d1391865ef86ce2717705c7cb43135939845bc"
    assert qc.area_idempotency_key("a|b", "c", 1) == qc.area_idempotency_key("a", "b|c", 1)


@pytest.mark.parametrize("args, exc, text", [
    ((b"r", "k", 1), TypeError, "argument 'run_id'"),
    (("r", None, 1), TypeError, "argument 'job_key'"),
    (("r", "k", 1.0), TypeError, "argument 'attempt'"),
    (("r", "k", -1), OverflowError, "argument 'attempt'"),
    (("r", "k", 4294967296), OverflowError, "argument 'attempt'"),
])
def test_idempotency_key_argument_conversion(args, exc, text):
    with pytest.raises(exc, match=text):
        qc.area_idempotency_key(*args)


# ---------------------------------------------------------------------------------------------
# Send classification and resend delays


@pytest.mark.parametrize("answer, sends, status, step", [
    ("status", 1, 429, "resend"), ("status", 1000, 429, "resend"),
    ("status", 5, 503, "resend"), ("status", 6, 503, "uncertain"),
    ("status", 1, 600, "definite_fail"), ("status", 1, 299, "accepted"), ("status", 1, 200, "accepted"),
    ("status", 1, 300, "definite_fail"), ("status", 1, 199, "definite_fail"), ("status", 1, 404, "definite_fail"),
    ("before_send", 0, None, "resend"), ("after_send", 6, None, "uncertain"), ("after_send", 5, 200, "resend"),
    ("unreadable_2xx", 2, None, "resend"), ("unreadable_2xx", 6, None, "uncertain"),
])
def test_classification_table(answer, sends, status, step):
    assert qc.classify_submit_send(answer, sends, status) == step


@pytest.mark.parametrize("call, exc, text", [
    (lambda: qc.classify_submit_send("status", 1), ValueError, "send answer `status` needs an HTTP status"),
    (lambda: qc.classify_submit_send("status", 1, None), ValueError, "send answer `status` needs an HTTP status"),
    (lambda: qc.classify_submit_send("Status", 1, 200), ValueError, 'unknown send answer "Status"'),
    (lambda: qc.classify_submit_send("sent", 1), ValueError, 'unknown send answer "sent"'),
    (lambda: qc.classify_submit_send('q"\\\t\x00\x1b\u200b', 1), ValueError,
     'unknown send answer "q\\"\\\\\\t\\0\\u{1b}\\u{200b}"'),
    # status converts even where it is not used
    (lambda: qc.classify_submit_send("after_send", 1, 70000), OverflowError, "argument 'status'"),
    (lambda: qc.classify_submit_send("after_send", 1, -1), OverflowError, "argument 'status'"),
    (lambda: qc.classify_submit_send("after_send", 1, 200.0), TypeError, "argument 'status'"),
    (lambda: qc.classify_submit_send(b"status", 1, 200), TypeError, "argument 'answer'"),
    (lambda: qc.classify_submit_send("status", -1, 200), OverflowError, "argument 'sends_done'"),
])
def test_classification_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if exc is ValueError:
        assert str(info.value) == text
    else:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("args, expected", [
    ((0, 1.0), 0.2), ((1, 1.0), 0.2), ((2, 1.0), 0.4), ((3, 1.0), 0.8), ((4, 1.0), 1.6), ((5, 1.0), 3.2),
    ((6, 1.0), 6.4), ((7, 1.0), 12.8), ((8, 1.0), 25.6), ((9, 1.0), 30.0), ((1000, 1.0), 30.0),
    ((3, 0.0), 0.4), ((2, 0.5, 120.0), 120.0), ((2, 0.5, 0.0), 0.30000000000000004),
    ((2, 0.5, -5.0), 0.30000000000000004), ((2, 0.5, math.inf), 0.30000000000000004),
    ((2, 0.5, math.nan), 0.30000000000000004), ((2, 0.5, None), 0.30000000000000004), ((9, 0, 1e9), 1e9),
    ((1, True), 0.2),
])
def test_resend_delays(args, expected):
    assert qc.submit_resend_delay_seconds(*args) == expected


def test_resend_delay_conversions_and_max_attempts():
    with pytest.raises(TypeError, match="argument 'jitter_unit'"):
        qc.submit_resend_delay_seconds(1, "0.5")
    with pytest.raises(TypeError, match="argument 'retry_after_s'"):
        qc.submit_resend_delay_seconds(1, 0.5, "1")
    assert qc.submit_resend_delay_seconds(sends_done=2, jitter_unit=1.0, retry_after_s=None) == 0.4
    assert qc.area_retry_max_attempts() == 3 and type(qc.area_retry_max_attempts()) is int


# ---------------------------------------------------------------------------------------------
# Retry plans

WORKED = [
    {"key": "k1", "submit": "failed", "attempt": 1},
    {"key": "k2", "submit": "accepted", "jobStatus": "failed", "attempt": 3},
    {"key": "k3", "submit": "uncertain", "attempt": 2},
    {"key": "k4", "submit": "accepted", "jobStatus": "completed", "attempt": 2},
    {"key": "k1", "submit": "accepted", "attempt": 2},
]


def key(run, k, a):
    return hashlib.sha256(f"ql-idem-v1|{run}|{k}|{a}".encode()).hexdigest()


def test_worked_example_under_own_and_fresh_run():
    out = qc.plan_area_retry(json.dumps({"runId": "R", "keys": WORKED}))
    assert out == json.dumps({
        "runId": "R",
        "resubmit": [{"key": "k1", "attempt": 3, "idempotencyKey": key("R", "k1", 3), "reason": "failedSubmit"},
                     {"key": "k3", "attempt": 2, "idempotencyKey": key("R", "k3", 2), "reason": "uncertain"}],
        "exhausted": ["k2"], "heldUncertain": [], "attempts": {"k1": 3, "k2": 3, "k3": 2, "k4": 2},
    }, separators=(",", ":"))
    fresh = json.loads(qc.plan_area_retry(json.dumps({"runId": None, "freshRunId": "F", "keys": WORKED}).encode()))
    assert fresh["runId"] == "F" and fresh["heldUncertain"] == ["k3"]
    assert fresh["resubmit"] == [{"key": "k1", "attempt": 3, "idempotencyKey": key("F", "k1", 3),
                                  "reason": "failedSubmit"}]


def test_run_id_texts():
    assert qc.plan_area_retry('{"runId":"R"}') == \
        '{"runId":"R","resubmit":[],"exhausted":[],"heldUncertain":[],"attempts":{}}'
    with pytest.raises(ValueError) as info:
        qc.plan_area_retry("{}")
    assert str(info.value) == "retry plan: the schedule has no run id and no fresh run id was given"
    with pytest.raises(ValueError) as info:
        qc.plan_area_retry('{"runId":"","freshRunId":"F"}')
    assert str(info.value) == "retry plan: the run id is empty"
    with pytest.raises(TypeError) as info:
        qc.plan_area_retry(bytearray(b"{}"))
    assert str(info.value) == "expected a document as str or bytes"


@pytest.mark.parametrize("doc, message", [
    ('{"runId":"R",\n   "note":1}', "unknown field `note`, expected one of `runId`, `freshRunId`, `keys` at line 2 column 9"),
    ('{"keys":[{"key":"a","submit":"failed","note":1}]}',
     "unknown field `note`, expected one of `key`, `submit`, `jobStatus`, `attempt` at line 1 column 44"),
    ('{"keys":[{"key":"a","submit":"maybe"}]}',
     "unknown variant `maybe`, expected one of `accepted`, `failed`, `uncertain` at line 1 column 36"),
    ('{"keys":[{"key":"a","submit":null}]}', "invalid type: null, expected variant identifier at line 1 column 33"),
    ('{"keys":null}', "invalid type: null, expected a sequence at line 1 column 12"),
    ('{"keys":[{"key":"a","submit":"failed","attempt":1.5}]}',
     "invalid type: floating point `1.5`, expected u32 at line 1 column 51"),
    ('{"keys":[{"key":"a","submit":"failed","attempt":4294967296}]}',
     "invalid value: integer `4294967296`, expected u32 at line 1 column 58"),
    ('{"keys":[["a"]]}', "invalid length 1, expected struct KeyState with 4 elements at line 1 column 14"),
    ('{"runId":"R"} x', "trailing characters at line 1 column 15"),
])
def test_reader_messages(doc, message):
    with pytest.raises(ValueError) as info:
        qc.plan_area_retry(doc)
    assert str(info.value) == "retry plan input: " + message


def test_unknown_member_refused_then_plans_without_it():
    with_note = {"runId": "R", "keys": [{"key": "a", "submit": "failed", "note": "x"}]}
    with pytest.raises(ValueError, match="unknown field `note`"):
        qc.plan_area_retry(json.dumps(with_note))
    del with_note["keys"][0]["note"]
    assert json.loads(qc.plan_area_retry(json.dumps(with_note)))["resubmit"][0]["attempt"] == 2


def test_attempts_in_byte_order_lists_in_input_order():
    keys = [{"key": k, "submit": "failed"} for k in ["ab", "a", "B", "é", "~"]]
    out = json.loads(qc.plan_area_retry(json.dumps({"runId": "R", "keys": keys}, ensure_ascii=False)))
    assert list(out["attempts"]) == ["B", "a", "ab", "~", "é"]
    assert [e["key"] for e in out["resubmit"]] == ["ab", "a", "B", "é", "~"]


def _random_schedule(rng):
    names = [rng.choice(["k", "K", "é", "a|b", "x\n"]) + str(rng.randrange(6)) for _ in range(rng.randrange(1, 8))]
    keys = []
    for _ in range(rng.randrange(0, 25)):
        submit = rng.choice(["accepted", "failed", "uncertain"])
        job = rng.choice([None, None, "completed", "failed"])
        attempt = rng.choice([None, 0, 1, 2, 3, 4, 7, 4294967295])
        if rng.random() < 0.3:
            submit = {submit: None}
        if job is not None and rng.random() < 0.3:
            job = {job: None}
        if rng.random() < 0.3:
            entry = [rng.choice(names), submit]
            if job is not None or attempt is not None or rng.random() < 0.5:
                entry.append(job)
                if attempt is not None or rng.random() < 0.5:
                    entry.append(attempt)
        else:
            entry = {"key": rng.choice(names), "submit": submit}
            if job is not None or rng.random() < 0.3:
                entry["jobStatus"] = job
            if attempt is not None or rng.random() < 0.3:
                entry["attempt"] = attempt
        keys.append(entry)
    run = rng.choice([None, "R", "run-1", ""])
    fresh = rng.choice([None, "F", ""])
    if rng.random() < 0.2:
        return [run, fresh, keys][: rng.randrange(0, 4)]
    doc = {"keys": keys}
    if run is not None or rng.random() < 0.5:
        doc["runId"] = run
    if fresh is not None or rng.random() < 0.5:
        doc["freshRunId"] = fresh
    return doc


def test_random_schedules_against_the_reference_planner():
    rng = random.Random(84)
    planned = 0
    for _ in range(2000):
        doc = _random_schedule(rng)
        text = json.dumps(doc, ensure_ascii=rng.random() < 0.5)
        try:
            expected = ref_plan(text)
        except ValueError as e:
            with pytest.raises(ValueError) as info:
                qc.plan_area_retry(text)
            assert str(info.value) == str(e)
            continue
        assert qc.plan_area_retry(text) == expected, text
        planned += 1
    assert planned > 1000


def test_many_repeated_keys_and_many_members():
    same = [{"key": "same", "submit": "accepted", "attempt": 1}] * 100000 + [{"key": "same", "submit": "failed"}]
    out = json.loads(qc.plan_area_retry(json.dumps({"runId": "R", "keys": same})))
    assert out["resubmit"][0]["attempt"] == 2 and len(out["resubmit"]) == 1
    many = json.dumps({"runId": "R", "keys": [[f"k{i}", "failed", None, i % 4] for i in range(100000)]})
    assert qc.plan_area_retry(many) == ref_plan(many)


def test_long_run_id_keys_from_one_hashed_prefix():
    # Every key continues the state of the run id hashed once: each must still be the digest of
    # its whole preimage, whatever the key and attempt lengths.
    run = "r|" * 3000 + "\u00e9"
    keys = [[f"k{i}" + "|" * (i % 7), "failed", None, (i % 3) + 1] for i in range(2000)]
    keys += [["", "failed", None, 1], ["x", "uncertain", None, 2]]
    text = json.dumps({"runId": run, "keys": keys})
    out = json.loads(qc.plan_area_retry(text))
    assert qc.plan_area_retry(text) == ref_plan(text)
    assert len(out["resubmit"]) > 1300
    for entry in out["resubmit"]:
        assert entry["idempotencyKey"] == qc.area_idempotency_key(run, entry["key"], entry["attempt"])


# ---------------------------------------------------------------------------------------------
# Send budgets, poll schedules and transport choice


@pytest.mark.parametrize("length, seconds", [
    (0, 60.0), (60 * 65536, 60.0), (60 * 65536 + 1, 60.0000152587890625), (1800 * 65536, 1800.0),
    (2**64 - 1, 1800.0), (True, 60.0),
])
def test_send_budget(length, seconds):
    assert qc.send_budget_seconds(length) == seconds
    assert qc.send_stall_seconds() == 10.0


@pytest.mark.parametrize("call, exc, text", [
    (lambda: qc.send_budget_seconds(-1), OverflowError, "argument 'byte_length'"),
    (lambda: qc.send_budget_seconds(2**64), OverflowError, "argument 'byte_length'"),
    (lambda: qc.send_budget_seconds(1.0), TypeError, "argument 'byte_length'"),
    (lambda: qc.poll_interval_seconds("1", 0), TypeError, "argument 'elapsed_s'"),
    (lambda: qc.poll_interval_seconds(1.0, 2**32), OverflowError, "argument 'sweep_requests'"),
    (lambda: qc.poll_error_delay_seconds(-1, 0.5), OverflowError, "argument 'consecutive_errors'"),
    (lambda: qc.poll_error_delay_seconds(1, None), TypeError, "argument 'jitter_unit'"),
    (lambda: qc.default_transport(b"wind-speed"), TypeError, "argument 'analysis_type'"),
    (lambda: qc.tile_location_applies(None), TypeError, "argument 'analysis_type'"),
])
def test_transport_rule_conversions(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("elapsed, requests, seconds", [
    (9.999, 0, 1.0), (10.0, 0, 2.0), (10.0, 5, 2.5), (0.0, 3, 1.5), (math.nan, 0, 1.0), (-1.0, 0, 1.0),
    (math.inf, 0, 2.0), (10, 4294967295, 2147483647.5),
])
def test_poll_interval(elapsed, requests, seconds):
    assert qc.poll_interval_seconds(elapsed, requests) == seconds
    assert qc.poll_first_delay_seconds() == 0.5 and qc.poll_default_timeout_seconds() == 900.0


@pytest.mark.parametrize("args, seconds", [
    ((0, 1.0), 2.0), ((1, 1.0), 2.0), ((1, 0.0), 1.0), ((2, 1.0), 4.0), ((3, 1.0), 8.0), ((4, 1.0), 16.0),
    ((5, 1.0), 30.0), ((4294967295, 0.5), 22.5), ((2, -3.0), 2.0), ((2, 7.0), 4.0), ((2, math.nan), 4.0),
    ((1, 1.0, 45.0), 45.0), ((5, 1.0, 12.0), 30.0), ((1, 1.0, 1e9), 1e9), ((2, 1.0, 0.0), 4.0),
    ((2, 1.0, -5.0), 4.0), ((2, 1.0, math.inf), 4.0), ((2, 1.0, math.nan), 4.0), ((2, 1.0, None), 4.0),
])
def test_poll_error_delay(args, seconds):
    assert qc.poll_error_delay_seconds(*args) == seconds


ANALYSES = {
    "sky-view-factors": ("binary", True), "direct-sun-hours": ("binary", True),
    "daylight-availability": ("binary", True), "solar-radiation": ("binary", True),
    "thermal-comfort-index": ("binary", True), "thermal-comfort-statistics": ("binary", True),
    "daylight-factor": ("json", False), "energy-balance": ("json", False),
    "wind-speed": ("binary", True), "pedestrian-wind-comfort": ("binary", True),
    "Daylight-Factor": ("binary", False), "ENERGY-BALANCE": ("binary", False), "": ("binary", False),
    "noise": ("binary", False), "wind-speed\x00": ("binary", False),
}


@pytest.mark.parametrize("analysis", list(ANALYSES))
def test_analysis_table(analysis):
    transport, located = ANALYSES[analysis]
    assert qc.default_transport(analysis) == transport
    assert qc.tile_location_applies(analysis_type=analysis) is located


# ---------------------------------------------------------------------------------------------
# Bounding-box rows

np = pytest.importorskip("numpy")


def rows_of(*boxes):
    return np.array(boxes, dtype="<f8").tobytes()


def numpy_meets(rows, q):
    a = np.frombuffer(rows, dtype="<f8").reshape(-1, 4)
    w, s, e, n = a.T
    unknown = np.isnan(a).any(axis=1)
    return (unknown | ((q[0] <= e) & (w <= q[2]) & (q[1] <= n) & (s <= q[3]))).astype(np.uint8).tobytes()


def test_bbox_rows_closed_intervals_unknowns_and_order():
    nan = math.nan
    rows = rows_of([0, 0, 10, 10], [10, 10, 20, 20], [-5, 2, 0, 3], [11, 0, 12, 10], [nan, 50, 60, 70],
                   [5, 5, -5, 6], [170, -80, 180, -70])
    assert qc.bbox_meets_rows(rows, [0, 0, 10, 10]) == bytes([1, 1, 1, 0, 1, 0, 0])
    # a NaN query: only rows with an unknown member meet it
    assert qc.bbox_meets_rows(rows, (0, nan, 10, 10)) == bytes([0, 0, 0, 0, 1, 0, 0])
    # a row with a NaN member meets a query on the other side of the world
    assert qc.bbox_meets_rows(rows_of([nan, 0, 1, 1]), [170, 80, 180, 90]) == b"\x01"
    assert qc.bbox_meets_rows(b"", [0, 0, 1, 1]) == b""


def test_bbox_rows_errors():
    with pytest.raises(ValueError) as info:
        qc.bbox_meets_rows(b"\0" * 12, [0, 0, 1, 1])
    assert str(info.value) == "bbox rows must be little-endian f64 values"
    with pytest.raises(ValueError) as info:
        qc.bbox_meets_rows(b"\0" * 24, [0, 0, 1, 1])
    assert str(info.value) == "bbox rows must hold four values (west, south, east, north) per row"
    with pytest.raises(TypeError, match="argument 'rows'"):
        qc.bbox_meets_rows(bytearray(32), [0, 0, 1, 1])
    with pytest.raises(TypeError, match="argument 'query'"):
        qc.bbox_meets_rows(b"", "abcd")
    with pytest.raises(ValueError, match="argument 'query'"):
        qc.bbox_meets_rows(b"", [0, 0, 1])


def test_bbox_rows_against_numpy():
    rng = np.random.default_rng(85)
    a = rng.uniform(-10, 10, size=(5000, 4))
    a[rng.random(a.shape) < 0.01] = np.nan
    a[::7, 2] = a[::7, 0]  # some rows of zero width
    rows = a.astype("<f8").tobytes()
    for q in ([0, 0, 1, 1], [-3, -3, 3, 3], [5, 5, -5, -5], [math.nan, 0, 1, 1], [-math.inf, -1, math.inf, 1]):
        assert qc.bbox_meets_rows(rows, q) == numpy_meets(rows, q)
