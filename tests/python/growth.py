"""Peak memory of one call at several input sizes, measured in a child process: a check that a
hostile input's cost grows with the input, made without timing anything (figures of time live in
bench/linear_growth.py). Also `peak()`, the reading of a process's own peak that every such child
makes (import it there from this folder, `HERE`)."""
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


def peak():
    """This process's own peak resident size so far, in bytes: VmHWM, which starts afresh with the
    process image. Not ru_maxrss: on Linux a child keeps in it the peak of the process it was
    forked from, so a child of a large test runner reports the runner's peak."""
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("/proc/self/status has no VmHWM line")


_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import quenlor_core as qc
from growth import peak

exec(sys.argv[3])
for k in map(int, sys.argv[4:]):
    x = make(k)
    open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
    before = peak()
    out = call(x)
    grown = peak() - before  # the call's own peak: the check's objects are not the call's
    check(k, out)
    print(grown, flush=True)
    del x, out
"""


def peak_growths(body, *ks):
    """`body` defines make(k) (the input at scale k), call(x) (the call measured) and check(k, out)
    (asserts on the result); returns the call's peak growth in bytes at each scale."""
    import quenlor_core as qc
    res = subprocess.run([sys.executable, "-c", _CHILD, os.path.dirname(qc.__file__), HERE, textwrap.dedent(body),
                          *map(str, ks)], capture_output=True, text=True, timeout=900,
                         env=dict(os.environ, MIMALLOC_PURGE_DELAY="0"))
    assert res.returncode == 0, res.stderr
    return [int(v) for v in res.stdout.split()]


def assert_linear(body, small=1, big=10, slack=16 << 20):
    """The peak at `big` is at most 1.2 times the scale ratio times the peak at `small`, plus
    `slack` bytes (pages the allocator takes in steps)."""
    a, b = peak_growths(body, small, big)
    assert b <= 1.2 * (big / small) * a + slack, (a, b)
    return a, b
