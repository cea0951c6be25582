"""The process around HTTPS calls: a fork while another thread makes the
process's first HTTPS call, and an exit while daemon threads are in the
middle of HTTPS calls. Both run a blocking call's TLS handshake on the
caller's own thread, which no fork handler holds still and no exit step
stops; each shape runs as many separate programs, since a fault shows in
some runs only.

The server is a loopback TLS server whose certificate no built-in root
signed: every handshake completes, and then the call is refused with
NetworkError."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from fakes.raw import RawServer
from fakes.static import StaticServer
from helpers import CALL_LOOP, stderr_but_fork_warning

pytestmark = pytest.mark.timeout(600)

# Runs of each shape; VELTRANE_PROCESS_RUNS asks for more.
RUNS = int(os.environ.get("VELTRANE_PROCESS_RUNS", "24"))
# Programs run side by side, as a busy machine would run them.
SIDE_BY_SIDE = 6


@pytest.fixture(scope="module")
def tls(refusing):
    return refusing.url


@pytest.fixture(scope="module")
def plain():
    server = RawServer()
    yield server.url
    server.stop()


def run_many(argvs: list[list[str]], timeout: float = 60,
             env: dict[str, str] | None = None, stdin: int | None = None) -> list[subprocess.CompletedProcess]:
    done = []
    for at in range(0, len(argvs), SIDE_BY_SIDE):
        batch = argvs[at:at + SIDE_BY_SIDE]
        procs = [subprocess.Popen([sys.executable, "-c", *a], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env, stdin=stdin) for a in batch]
        for a, p in zip(batch, procs):
            try:
                out, err = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                err += "\n(killed: still running)"
            done.append(subprocess.CompletedProcess(a, p.returncode, out, err))
    return done


# ---- fork during the first HTTPS call ------------------------------------

# A thread makes the process's first HTTPS call (a blocking one) and the main
# thread forks `delay` seconds later. The child calls over HTTPS (blocking, or
# awaited and then over plain HTTP on both exchange threads) and prints what
# came back; the parent gives it 8 s, far past the child's time-outs of 2 s,
# and prints how it ended.
FORK_PROGRAM = textwrap.dedent("""
    import asyncio, os, sys, threading, time
    import _veltrane as v

    tls, plain, delay, kind = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]

    def first():
        try:
            v.ClobClientSync(base_url=tls, timeout_ms=5000).markets().midpoint("1")
        except v.NetworkError:
            pass

    def outcome(f):
        try:
            return f()
        except Exception as e:
            return type(e).__name__

    async def awaited():
        tls_client = v.ClobClient(base_url=tls, timeout_ms=2000)
        # Clients take the exchange threads in turn: these two cover both.
        plain_clients = [v.ClobClient(base_url=plain, timeout_ms=2000) for _ in range(2)]
        out = []
        try:
            await tls_client.markets().midpoint("1")
            out.append("answered")
        except Exception as e:
            out.append(type(e).__name__)
        for i, c in enumerate(plain_clients):
            out.append((await c.markets().midpoint(f"p{i}")).mid)
        return " ".join(out)

    def child():
        start = time.monotonic()
        if kind == "blocking":
            c = v.ClobClientSync(base_url=tls, timeout_ms=2000)
            out = outcome(lambda: c.markets().midpoint("1").mid)
        else:
            out = outcome(lambda: asyncio.run(awaited()))
        print(out, "in time" if time.monotonic() - start < 4.5 else "late", flush=True)

    t = threading.Thread(target=first)
    t.start()
    time.sleep(delay)
    pid = os.fork()
    if pid == 0:
        try:
            child()
        finally:
            os._exit(0)
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child exit", os.waitstatus_to_exitcode(status), flush=True)
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
    t.join()
""")

FORK_DELAYS = (0.0, 0.005, 0.01, 0.02, 0.03, 0.04)


@pytest.mark.parametrize("kind, expected", [
    ("blocking", ["NetworkError in time", "child exit 0"]),
    ("awaited", ["NetworkError p0 p1 in time", "child exit 0"]),
])
def test_a_child_forked_during_the_first_https_call_ends_its_calls_in_time(tls, plain, kind, expected):
    argvs = [[FORK_PROGRAM, tls, plain, str(FORK_DELAYS[i % len(FORK_DELAYS)]), kind] for i in range(RUNS)]
    # GCC 12's AddressSanitizer runtime keeps its allocator's and thread
    # registry's locks across fork() (it has no fork handling): a child
    # forked while another thread holds one waits for it for ever, inside
    # the sanitizer. Under it, a hung child (with nothing reported) is
    # therefore not a fault of ours; the release run holds the bound.
    hang_is_sanitizer = "libasan" in os.environ.get("LD_PRELOAD", "")
    allowed = [(0, expected, "")] + [(0, ["child hung"], "")] * hang_is_sanitizer
    failed = [(a[3], p.returncode, p.stdout, p.stderr[-1500:]) for a, p in zip(argvs, run_many(argvs))
              if (p.returncode, p.stdout.splitlines(), stderr_but_fork_warning(p.stderr)) not in allowed]
    assert failed == [], f"{len(failed)} of {len(argvs)} runs: {failed[:3]}"


# ---- fork just as a caller's thread ends ---------------------------------

# A short-lived thread makes one blocking HTTPS call and ends; the main thread
# forks within 0.4 ms of the call's return, while that thread is ending, and
# the child makes an HTTPS call on a new thread of its own. A thread's end
# must leave nothing of the TLS library half held for the child. Prints how
# many of the children did not end within 6 s (their calls time out in 2).
END_FORK_PROGRAM = textwrap.dedent("""
    import os, random, sys, threading, time
    import _veltrane as v

    tls, rounds = sys.argv[1], int(sys.argv[2])

    def one(timeout_ms):
        try:
            v.ClobClientSync(base_url=tls, timeout_ms=timeout_ms).markets().midpoint("1")
        except v.NetworkError:
            pass

    hung = 0
    for _ in range(rounds):
        done = threading.Event()
        t = threading.Thread(target=lambda: (one(5000), done.set()))
        t.start()
        done.wait()
        end = time.perf_counter() + random.uniform(0, 0.0004)
        while time.perf_counter() < end:
            pass
        pid = os.fork()
        if pid == 0:
            c = threading.Thread(target=one, args=(2000,))
            c.start()
            c.join()
            os._exit(0)
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            if os.waitpid(pid, os.WNOHANG)[0]:
                break
            time.sleep(0.002)
        else:
            hung += 1
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        t.join()
    print("hung", hung, flush=True)
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's own locks do not survive fork() (see above)")
def test_a_child_forked_as_a_callers_thread_ends_is_not_held_up(tls):
    argvs = [[END_FORK_PROGRAM, tls, "300"] for _ in range(4)]
    failed = [(p.returncode, p.stdout, p.stderr[-1500:]) for p in run_many(argvs, timeout=600)
              if (p.returncode, p.stdout, stderr_but_fork_warning(p.stderr)) != (0, "hung 0\n", "")]
    assert failed == [], f"{len(failed)} of {len(argvs)} programs: {failed[:3]}"


# ---- exit with HTTPS calls on daemon threads -----------------------------

# Eight daemon threads loop blocking HTTPS calls (half on one shared client,
# half on a new client per call), some more read large plain-HTTP answers,
# and the main thread returns after 0.7 s.
EXIT_PROGRAM = textwrap.dedent("""
    import sys, threading, time
    import _veltrane as v

    tls, large = sys.argv[1], sys.argv[2]
    shared = v.ClobClientSync(base_url=tls, timeout_ms=5000)

    def fresh(url, timeout_ms):
        return lambda: v.ClobClientSync(base_url=url, timeout_ms=timeout_ms)
""") + CALL_LOOP + textwrap.dedent("""
    for i in range(8):
        client = fresh(tls, 5000) if i % 2 == 0 else lambda: shared
        threading.Thread(target=loop, args=(client,), daemon=True).start()
    if large:
        for i in range(2):
            threading.Thread(target=loop, args=(fresh(large, 30000),), daemon=True).start()
    time.sleep(0.7)
""")


@pytest.fixture(scope="module")
def large():
    """Plain HTTP answers of 50 MB."""
    body = b'{"mid":"0.5","pad":"' + b"x" * (50 << 20) + b'"}'
    server = StaticServer({"/midpoint": body}, processes=2)
    yield server.url
    server.stop()


@pytest.mark.parametrize("with_large", [False, True], ids=["https", "https+large"])
def test_exit_with_https_calls_on_daemon_threads_is_clean(tls, large, with_large):
    argvs = [[EXIT_PROGRAM, tls, large if with_large else ""] for _ in range(RUNS)]
    failed = [(p.returncode, p.stderr[-1500:]) for p in run_many(argvs)
              if (p.returncode, p.stderr) != (0, "")]
    assert failed == [], f"{len(failed)} of {len(argvs)} runs: {failed[:3]}"
