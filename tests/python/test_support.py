"""The binding conventions every function follows: documents, argument texts, owned columns."""
import struct

import pytest

import _ql_support_probe as probe


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


def test_documents_are_str_or_bytes():
    assert probe.take("doc", '{"a": "é"}') == '{"a": "é"}'.encode()
    assert probe.take("doc", b'{"a": 1}') == b'{"a": 1}'
    assert probe.take("doc", BytesSub(b"[1]")) == b"[1]"
    assert probe.take("doc", StrSub("[2]")) == b"[2]"
    for bad in (bytearray(b"[]"), memoryview(b"[]"), None, 3):
        with pytest.raises(TypeError) as e:
            probe.take("doc", bad)
        assert str(e.value) == "expected a document as str or bytes"
    with pytest.raises(UnicodeEncodeError):
        probe.take("doc", "\ud800")


@pytest.mark.parametrize("kind, value, exc, text", [
    ("bytes", [1.0], TypeError, "argument 'coordinates': 'list' object cannot be converted to 'PyBytes'"),
    ("bytes", "abc", TypeError, "argument 'coordinates': 'str' object cannot be converted to 'PyBytes'"),
    ("str", b"abc", TypeError, "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
    ("str", bytearray(b"x"), TypeError, "argument 'text': 'bytearray' object cannot be converted to 'PyString'"),
    ("u64", "3", TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
    ("u64", 1.5, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
    ("u64", -1, OverflowError, "argument 'count': can't convert negative int to unsigned"),
    ("u16", 65536, OverflowError, "argument 'count': out of range integral type conversion attempted"),
    ("f64", "1", TypeError, "argument 'lon0': must be real number, not str"),
    ("bool", 1, TypeError, "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
    ("f64_list", {1: 2}, TypeError, "argument 'coordinates': 'dict' object cannot be converted to 'PySequence'"),
    ("f64_list", [1.0, "x"], TypeError, "argument 'coordinates': must be real number, not str"),
])
def test_argument_conversion_texts(kind, value, exc, text):
    with pytest.raises(exc) as e:
        probe.take(kind, value)
    assert type(e.value) is exc
    assert str(e.value) == text


def test_accepted_arguments_convert():
    assert probe.take("bytes", BytesSub(b"abcd")) == 4
    assert probe.take("str", StrSub("é")) == "é".encode()
    assert probe.take("u16", 65535) == 65535
    assert probe.take("u64", 2**64 - 1) == 2**64 - 1
    assert probe.take("f64", 2) == 2.0
    assert probe.take("bool", True) is True
    assert probe.take("f64_list", (1, 2.5)) == struct.pack("<2d", 1.0, 2.5)


def test_owned_columns_are_little_endian_without_header():
    f32, f64, i16, empty = probe.columns(1.0)
    assert f32 == bytes.fromhex("0000803f")
    assert f64 == struct.pack("<d", 1.0)
    assert i16 == struct.pack("<h", 1)
    assert empty == b""
    f32, _, i16, _ = probe.columns(-2.0)
    assert f32 == struct.pack("<f", -2.0) and i16 == struct.pack("<h", -2)


def test_internal_fault_is_not_an_ordinary_exception():
    with pytest.raises(BaseException) as e:
        probe.take("fault", None)
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "InternalFault"
    assert str(e.value) == "broken invariant"


class _Target:
    """A registration target whose `__all__` lookup fails with a chosen error."""

    def __init__(self, error=None):
        self._error = error

    def __getattr__(self, name):
        if name == "__all__" and self._error is not None:
            raise self._error
        raise AttributeError(name)


def test_registration_creates_an_absent_all_and_fails_on_any_other_lookup_error():
    t = _Target()
    probe.add_name(t, "f", 1)
    probe.add_name(t, "g", 2)
    assert t.__dict__["__all__"] == ["f", "g"] and t.f == 1 and t.g == 2
    for error in (MemoryError(), RuntimeError("hook")):
        t = _Target(error)
        with pytest.raises(type(error)):
            probe.add_name(t, "f", 1)
        assert "__all__" not in t.__dict__ and "f" not in t.__dict__


def test_numpy_holds_shared_and_exclusive():
    import numpy as np

    a = np.arange(4.0)
    assert probe.numpy_held(a, "shared") == (4, 4)
    assert probe.numpy_held(a, "exclusive") == ("array cannot be read now: The given array is already borrowed", 4)
