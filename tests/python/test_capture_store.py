import hashlib
import os

import pytest

import quenlor_core as q


def sha(data):
    return hashlib.sha256(data).hexdigest()


def test_same_job_and_bytes_twice_changes_nothing():
    s = q.CaptureStore()
    k1 = s.remember("a", b"capture")
    state = (len(s), s.held_bytes)
    k2 = s.remember("a", b"capture")
    assert k1 == k2 == sha(b"capture")
    assert (len(s), s.held_bytes) == state == (1, 7)


def test_equal_bytes_under_two_ids_counted_once():
    s = q.CaptureStore()
    s.remember("a", b"shared")
    s.remember("b", b"shared")
    assert (len(s), s.held_bytes) == (2, 6)
    s.forget("a")
    assert (len(s), s.held_bytes) == (1, 6)
    s.forget("b")
    assert (len(s), s.held_bytes) == (0, 0)


def test_job_remembered_again_with_other_bytes():
    s = q.CaptureStore()
    s.remember("a", b"first")
    s.remember("b", b"other-capture")
    assert s.remember("a", b"second!") == sha(b"second!")
    assert (len(s), s.held_bytes) == (2, 7 + 13)
    s.remember("b", b"second!")  # now shares a's capture; b's old one goes
    assert (len(s), s.held_bytes) == (2, 7)


def test_empty_data():
    s = q.CaptureStore()
    assert s.remember("e", b"") == hashlib.sha256(b"").hexdigest()
    assert (len(s), s.held_bytes) == (1, 0)


def test_forget_unknown_and_clear_empty_and_reuse():
    s = q.CaptureStore()
    assert s.forget("nobody") is None
    assert s.clear() is None
    s.remember("a", b"abc")
    s.remember("b", b"defg")
    s.clear()
    assert (len(s), s.held_bytes) == (0, 0)
    s.remember("c", b"xy")
    assert (len(s), s.held_bytes) == (1, 2)


def test_with_binds_store_and_clears():
    s = q.CaptureStore()
    with s as bound:
        assert bound is s
        s.remember("a", b"abc")
    assert (len(s), s.held_bytes) == (0, 0)

    with pytest.raises(KeyError, match="inside"):
        with s:
            s.remember("a", b"abc")
            raise KeyError("inside")
    assert len(s) == 0
    assert s.__exit__(1, 2, 3) is None


@pytest.mark.parametrize(
    "args, name",
    [
        (("a", bytearray(b"x")), "data"),
        (("a", memoryview(b"x")), "data"),
        (("a", "text"), "data"),
        ((b"a", b"x"), "job_id"),
        ((None, b"x"), "job_id"),
    ],
)
def test_argument_types_refused(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        q.CaptureStore().remember(*args)


def test_missing_argument_and_constructor_arguments():
    s = q.CaptureStore()
    with pytest.raises(TypeError):
        s.remember("a")
    with pytest.raises(TypeError, match="argument 'job_id'"):
        s.forget(b"a")
    with pytest.raises(TypeError):
        q.CaptureStore(1)


def test_subclasses_accepted():
    class S(str):
        pass

    class B(bytes):
        pass

    s = q.CaptureStore()
    assert s.remember(S("a"), B(b"abc")) == sha(b"abc")
    s.forget(S("a"))
    assert len(s) == 0


def test_held_bytes_read_only():
    s = q.CaptureStore()
    with pytest.raises(AttributeError):
        s.held_bytes = 5


def test_docstrings():
    C = q.CaptureStore
    assert C.__doc__ is None
    assert C.remember.__doc__ == (
        "Keep ``data`` for job ``job_id`` and return its content key (64 hex\n"
        "characters). A job that is remembered again is replaced."
    )
    assert C.forget.__doc__ == "Drop job ``job_id``'s reference. An unknown id does nothing."
    assert C.held_bytes.__doc__ == "The bytes held: the distinct captures and the syntheses cached for them."
    assert C.clear.__doc__ == "Drop everything. The store can be used again."


def test_keys_equal_hashlib_on_random_data():
    rng = __import__("random").Random(7)
    s = q.CaptureStore()
    total = 0
    for i in range(40):
        data = os.urandom(rng.randrange(0, 5000))
        assert s.remember(f"job{i}", data) == sha(data)
        total += len(data)
    assert s.held_bytes == total
    assert len(s) == 40
