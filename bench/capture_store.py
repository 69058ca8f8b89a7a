"""CaptureStore.remember against hashlib.sha256 of the same bytes.

1 000 captures of 1 MB, remembered one after another under one job id (each replaces the last,
so the store holds one at a time). Our figure includes the copy the store keeps; hashlib only
hashes (target: at most 1.3x hashlib's time). Then four threads remembering at once beside one
(target >= 3x: the interpreter lock is released for the hashing and the copy).
Runs are interleaved; medians printed with min and max.
"""
import hashlib
import os
import statistics
import threading
import time

import benchlib  # noqa: F401  (module path)
import quenlor_core as q

N = 1000
SIZE = 1 << 20
DATA = [os.urandom(SIZE) for _ in range(16)]


def ours():
    store = q.CaptureStore()
    for i in range(N):
        store.remember("job", DATA[i % len(DATA)])
    store.clear()


def peer():
    for i in range(N):
        hashlib.sha256(DATA[i % len(DATA)]).hexdigest()


def threaded(n_threads):
    store = q.CaptureStore()
    per = N // n_threads

    def work(t):
        for i in range(per):
            store.remember(f"job{t}", DATA[(i + t) % len(DATA)])

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
    start = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    elapsed = time.perf_counter() - start
    store.clear()
    return elapsed / (per * n_threads)  # seconds per capture


def hashlib_threaded(n_threads):
    per = N // n_threads

    def work(t):
        for i in range(per):
            hashlib.sha256(DATA[(i + t) % len(DATA)]).digest()

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
    start = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return (time.perf_counter() - start) / (per * n_threads)


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def stats(xs):
    return f"{statistics.median(xs) * 1e3:.1f} ms (min {min(xs) * 1e3:.1f}, max {max(xs) * 1e3:.1f})"


def main():
    store = q.CaptureStore()
    for d in DATA:
        assert store.remember("x", d) == hashlib.sha256(d).hexdigest()
    a, b, ca, cb = [], [], [], []
    for _ in range(5):
        c = time.process_time()
        a.append(timed(ours))
        ca.append(time.process_time() - c)
        c = time.process_time()
        b.append(timed(peer))
        cb.append(time.process_time() - c)
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"remember x{N} of 1 MB: {stats(a)}")
    print(f"hashlib.sha256 x{N}:   {stats(b)}")
    print(f"ratio ours/hashlib: {statistics.median(a) / statistics.median(b):.2f} (target <= 1.3)")
    # Both sides run on one thread: CPU time (system time of page faults included) is the figure a
    # loaded machine distorts least.
    print(f"ratio in CPU time:  {statistics.median(ca) / statistics.median(cb):.2f}")
    one, four = [], []
    for _ in range(3):
        one.append(threaded(1))
        four.append(threaded(4))
    print(f"throughput four threads / one: {statistics.median(one) / statistics.median(four):.2f}x (target >= 3x)")
    # The same scaling of hashlib (which also releases the lock) shows what the machine allows.
    h1 = [hashlib_threaded(1) for _ in range(2)]
    h4 = [hashlib_threaded(4) for _ in range(2)]
    print(f"hashlib four threads / one (machine control): {statistics.median(h1) / statistics.median(h4):.2f}x")


if __name__ == "__main__":
    main()
