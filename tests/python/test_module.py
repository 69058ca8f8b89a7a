import ctypes
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import quenlor_core as q

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "data", "registration_order.txt")) as f:
    FIXED_ORDER = [line.strip() for line in f if line.strip()]
MODULE_DIR = os.path.dirname(q.__file__)


def run_child(code, env_extra=None, env_remove=()):
    env = {k: v for k, v in os.environ.items() if k not in env_remove}
    env.update(env_extra or {})
    env["PYTHONPATH"] = MODULE_DIR
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_version_and_all():
    assert len(FIXED_ORDER) == 194
    assert q.__core_version__ == "0.4.0"
    assert q.__all__[-1] == "__core_version__"
    assert len(q.__all__) == len(set(q.__all__))
    for name in q.__all__:
        assert hasattr(q, name), name
    # the names present keep the fixed order (not alphabetical, not grouped)
    positions = [FIXED_ORDER.index(n) for n in q.__all__]
    assert positions == sorted(positions)


def test_functions_are_bound_and_carry_their_signature():
    for name in q.__all__[:-1]:
        obj = getattr(q, name)
        if isinstance(obj, type):
            continue
        assert obj.__module__ == "quenlor_core", name
        assert obj.__self__ is q, name
        # The interpreter takes the "name(sig)\n--\n\n" line out of __doc__ into the signature.
        assert obj.__text_signature__ is not None and obj.__text_signature__.startswith("("), name
        inspect.signature(obj)
        assert obj.__doc__ and not obj.__doc__.startswith(name + "("), name


def test_reimport_returns_the_identical_module():
    first = sys.modules.pop("quenlor_core")
    import quenlor_core as again  # noqa: E402
    assert again is first
    assert again is q


def test_sub_interpreter_import_is_refused_and_first_keeps_working():
    out = run_child("""
        import _xxsubinterpreters as interpreters
        import quenlor_core
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import sys; sys.path.insert(0, %r); import quenlor_core")
            print("imported")
        except Exception as e:
            print(type(e).__name__, str(e))
        print(quenlor_core.__core_version__)
    """ % MODULE_DIR)
    first, version = out.splitlines()
    assert "ImportError" in first and "sub-interpreters" in first
    assert version == "0.4.0"


READ_OPTIONS = """
    import ctypes, sys
    lib = ctypes.CDLL("libmimalloc.so.2")
    lib.mi_option_get.restype = ctypes.c_long
    before = (lib.mi_option_get(15), lib.mi_option_get(4))
    if {importing}:
        import quenlor_core
    print(lib.mi_option_get(15), lib.mi_option_get(4))
"""


@pytest.mark.parametrize("env, expect_purge_set, expect_arena_set", [
    ({}, True, True),
    ({"MIMALLOC_PURGE_DELAY": ""}, False, True),
    ({"MIMALLOC_ARENA_EAGER_COMMIT": "not a number"}, True, False),
    ({"MIMALLOC_PURGE_DELAY": "5", "MIMALLOC_ARENA_EAGER_COMMIT": "1"}, False, False),
])
def test_allocator_options_follow_the_presence_rule(env, expect_purge_set, expect_arena_set):
    names = ("MIMALLOC_PURGE_DELAY", "MIMALLOC_ARENA_EAGER_COMMIT")
    baseline = run_child(READ_OPTIONS.format(importing=False), env, names).split()
    after = run_child(READ_OPTIONS.format(importing=True), env, names).split()
    purge, arena = int(after[0]), int(after[1])
    assert purge == (0 if expect_purge_set else int(baseline[0]))
    assert arena == (0 if expect_arena_set else int(baseline[1]))
    if not expect_purge_set:
        assert int(baseline[0]) != 0  # the allocator's own default is left in place


def other_interpreters():
    """Every CPython 3.9+ found on the machine besides the one running the tests."""
    import glob
    import shutil
    found = set()
    for pattern in ("/usr/bin/python3.*", "/usr/local/bin/python3.*", "/root/.pyenv/versions/*/bin/python3",
                    "/opt/*/bin/python3"):
        found.update(p for p in glob.glob(pattern) if os.access(p, os.X_OK) and not p.endswith("-config"))
    if shutil.which("python3"):
        found.add(shutil.which("python3"))
    result = []
    for exe in sorted(found):
        try:
            v = subprocess.run([exe, "-c", "import sys; print(sys.version_info >= (3, 9))"],
                               capture_output=True, text=True, timeout=30).stdout.strip()
        except OSError:
            continue
        if v == "True" and os.path.realpath(exe) != os.path.realpath(sys.executable):
            result.append(exe)
    return result


@pytest.mark.parametrize("exe", other_interpreters() or [pytest.param(None, marks=pytest.mark.skip("no other CPython"))])
def test_imports_under_other_interpreters(exe):
    out = subprocess.run([exe, "-c", "import quenlor_core as q; print(q.__core_version__, q.__all__[-1])"],
                         env={**os.environ, "PYTHONPATH": MODULE_DIR}, capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "0.4.0 __core_version__", out.stderr


def test_exports_only_the_entry():
    path = q.__file__
    assert os.path.basename(path) == "quenlor_core.abi3.so"
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_quenlor_core"]


def test_daemon_threads_inside_calls_at_interpreter_exit():
    # The interpreter ends daemon threads that ask for the lock back while it shuts down; one
    # that is inside a call then stops where it is, and the process still exits normally.
    code = """
        import json, threading, time
        import quenlor_core as q
        def box(x, y):
            c = [x, y, 0, x + 9, y, 0, x + 9, y + 7, 0, x, y + 7, 0,
                 x, y, 20, x + 9, y, 20, x + 9, y + 7, 20, x, y + 7, 20]
            i = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5,
                 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
            return {"coordinates": c, "indices": i}
        text = json.dumps({f"b{k}": box(12.0 * (k % 10), 12.0 * (k // 10)) for k in range(60)})
        def run():
            while True:
                q.synthesize_surfaces(text, "all", 0.5, 0.1, 4294967295, return_buffers=True)
        for _ in range(3):
            threading.Thread(target=run, daemon=True).start()
        time.sleep(0.15)
        print("exiting")
    """
    for _ in range(5):
        assert run_child(code) == "exiting"


CALL_SCOPE = """
    import ctypes, threading, time
    import numpy as np
    lib = ctypes.CDLL("libmimalloc.so.2")
    lib.mi_option_get.restype = ctypes.c_long
    import quenlor_core as q

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    def sheet(n, dup):
        ys, xs = np.mgrid[0:n + 1, 0:n + 1]
        pts = np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], axis=1).astype(np.float32)
        pts = np.concatenate([pts, pts[-dup:]])
        a = (ys[:-1, :-1] * (n + 1) + xs[:-1, :-1]).ravel().astype(np.uint32)
        faces = np.stack([np.stack([a, a + 1, a + n + 2], 1), np.stack([a, a + n + 2, a + n + 1], 1)], 1)
        return pts.tobytes(), faces.reshape(-1, 3).tobytes()

    inputs = [sheet(300, 4) for _ in range(4)]
    q.clean_mesh(*sheet(4, 1))  # the pool and the allocator are warm
    before = rss()
    seen = []
    def work(k):
        # Concurrent and nested in time: each call frees its scratch while the others run.
        for _ in range(3):
            seen.append(q.clean_mesh(*inputs[k])[2]["vertices_welded"])
    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    option = lib.mi_option_get(15)
    # The pages go back in the background once the module has been idle a moment: polled, so a
    # busy machine only makes the wait longer.
    for _ in range(100):
        if rss() - before < (16 << 20):
            break
        time.sleep(0.05)
    print(option, sorted(set(seen)), (rss() - before) >> 20)
"""


@pytest.mark.parametrize("env, delay", [({}, "0"), ({"MIMALLOC_PURGE_DELAY": "7"}, None)])
def test_calls_hold_freed_pages_and_the_last_returns_them(env, delay):
    # Between calls the import-time setting stands (or the allocator's own, when the environment
    # names a delay); after concurrent heavy calls nothing large stays behind.
    baseline = run_child(READ_OPTIONS.format(importing=False), env, ("MIMALLOC_PURGE_DELAY",)).split()[0]
    out = run_child(CALL_SCOPE, env, ("MIMALLOC_PURGE_DELAY",)).split(maxsplit=1)
    option, rest = out[0], out[1]
    assert option == (delay if delay is not None else baseline)
    welded, grown = rest.rsplit(maxsplit=1)
    assert welded == "[4]"
    if not env:
        assert int(grown) < 16, f"{grown} MiB kept after the calls"


RELEASE_AFTER_IDLE = """
    import json, os, sys, time
    {imports}
    import quenlor_core as q

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def box(x, y, h):
        c = [x, y, 0, x + 10, y, 0, x + 10, y + 8, 0, x, y + 8, 0, x, y, h, x + 10, y, h, x + 10, y + 8, h, x, y + 8, h]
        i = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
        return {{"coordinates": c, "indices": i, "height": h}}

    n = 20000
    body = json.dumps({{"geometries": {{"b%d" % m: box((m % 100) * 20.0, (m // 100) * 20.0, 9 + m % 13)
                                        for m in range(n)}}}})
    limits = dict(max_total_bytes=(1 << 32) - 1, max_metadata_bytes=16384, max_meshes=n, max_instances=0)
    q.geometry_artifact(body, **limits)  # first use: the pool's threads and the allocator's heaps
    time.sleep(1.5)
    before = rss()
    for _ in range(3):
        q.geometry_artifact(body, **limits)
    {after}
"""


def test_freed_memory_goes_back_once_the_module_is_idle():
    # Back-to-back calls keep their freed pages for each other; after the last one they go back in
    # the background, polled (never timed): within 16 MiB of where the calls started.
    after = """
    for _ in range(100):
        if rss() - before < (16 << 20):
            break
        time.sleep(0.05)
    print((rss() - before) >> 20)
    """
    grown = run_child(RELEASE_AFTER_IDLE.format(imports="", after=after.strip().replace("\n    ", "\n    ")))
    assert int(grown) < 16, f"{grown} MiB kept after the calls"


@pytest.mark.parametrize("after", [
    'print("exiting")',                                   # exit while the release waits for idle
    'time.sleep(0.3); print("exiting")',                  # exit about when it starts
    'pid = os.fork()\n    if pid == 0:\n        q.geometry_artifact(body, **limits)\n        os._exit(0)\n'
    '    assert os.waitpid(pid, 0)[1] == 0\n    print("exiting")',  # a child made while it waits releases too
])
def test_background_release_at_exit_and_fork_beside_other_libraries(after):
    imports = "import numpy, scipy.spatial, shapely, PIL.Image\n    from osgeo import gdal"
    for _ in range(3):
        assert run_child(RELEASE_AFTER_IDLE.format(imports=imports, after=after)) == "exiting"
