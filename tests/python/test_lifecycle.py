"""What users do around the calls: leave `asyncio.run` with calls pending,
fork worker processes, keep connections idle in the pool, pass huge texts.
Every run must end cleanly, and every answer must reach the call that asked
for it."""
from __future__ import annotations

import asyncio
import multiprocessing as mp
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import _veltrane as v
from fakes.raw import RawServer
from helpers import build_shim

pytestmark = pytest.mark.timeout(300)

EXIT_PROGRAM = textwrap.dedent("""
    import asyncio, sys
    import _veltrane as v

    url, n, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]

    async def one(c):
        try:
            await c.markets().midpoint("1")
        except Exception:
            pass

    pending = []

    async def main():
        c = v.ClobClient(base_url=url)
        if kind == "tasks":
            pending.extend(asyncio.ensure_future(one(c)) for _ in range(n))
        else:  # bare futures, which asyncio.run does not cancel
            pending.extend(c.markets().midpoint("1") for _ in range(n))
            for f in pending:
                f.add_done_callback(lambda f: f.cancelled() or f.exception())
        await asyncio.sleep(0.02)

    asyncio.run(main())
    # A future completed in the loop's last turn has its done-callbacks
    # dropped when asyncio.run closes the loop (asyncio's own rule): its
    # outcome is read here, as a careful program would.
    for f in pending:
        if f.done() and not f.cancelled():
            f.exception()
""")


@pytest.mark.parametrize("kind", ["tasks", "futures"])
@pytest.mark.parametrize("n", [1, 300])
@pytest.mark.parametrize("mode", ["answer", "fail", "close"])
def test_leaving_asyncio_run_with_calls_pending_exits_cleanly(kind, n, mode):
    # Answers (or failures) land before the loop closes, while it closes and
    # while the interpreter finalizes.
    for delay in (0.0, 0.015, 0.025, 0.035, 0.06):
        server = RawServer(mode=mode, delay=delay)
        try:
            for _ in range(2):
                p = subprocess.run([sys.executable, "-c", EXIT_PROGRAM, server.url, str(n), kind],
                                   capture_output=True, text=True, timeout=60)
                assert (p.returncode, p.stderr) == (0, ""), (delay, p.stderr[-2000:])
        finally:
            server.stop()


DAEMON_PROGRAM = textwrap.dedent("""
    import sys, threading, time
    import _veltrane as v

    url, n = sys.argv[1], int(sys.argv[2])
    c = v.ClobClientSync(base_url=url)

    def work():
        try:
            c.markets().midpoint("1")
        except Exception:
            pass

    for _ in range(n):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(0.02)
""")


@pytest.mark.parametrize("n", [1, 50])
@pytest.mark.parametrize("mode", ["answer", "fail", "close"])
def test_exiting_with_blocking_calls_on_daemon_threads_exits_cleanly(n, mode):
    for delay in (0.0, 0.015, 0.03, 0.06):
        server = RawServer(mode=mode, delay=delay)
        try:
            for _ in range(2):
                p = subprocess.run([sys.executable, "-c", DAEMON_PROGRAM, server.url, str(n)],
                                   capture_output=True, text=True, timeout=60)
                assert (p.returncode, p.stderr) == (0, ""), (delay, p.stderr[-2000:])
        finally:
            server.stop()


@pytest.mark.parametrize("kind", ["tasks", "futures"])
def test_calls_left_pending_by_asyncio_run_stop_their_exchange(kind):
    server = RawServer(delay=5.0)
    try:
        async def main():
            c = v.ClobClient(base_url=server.url)
            if kind == "tasks":
                held = [asyncio.ensure_future(c.markets().midpoint(str(i))) for i in range(4)]
                held = [asyncio.ensure_future(asyncio.wait_for(f, 10)) for f in held]
            else:
                held = [c.markets().midpoint(str(i)) for i in range(4)]
            await asyncio.sleep(0.2)
            return held

        asyncio.run(main())
        deadline = time.monotonic() + 3
        while server.dropped < 4 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert server.dropped == 4
    finally:
        server.stop()


def _run_all(argvs: list[list[str]]) -> list[subprocess.CompletedProcess]:
    """Runs the programs side by side (their timings vary with the load)."""
    procs = [subprocess.Popen([sys.executable, "-c", *a], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for a in argvs]
    done = []
    for a, p in zip(argvs, procs):
        try:
            out, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        done.append(subprocess.CompletedProcess(a, p.returncode, out, err))
    return done


# Registered before the import, so it runs after the module's own exit hook.
ATEXIT_PROGRAM = textwrap.dedent("""
    import asyncio, atexit, sys

    url = sys.argv[1]

    class NoReaderLoop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def awaited(token):
        c = v.ClobClient(base_url=url, timeout_ms=5000)
        return (await c.markets().midpoint(token)).mid

    def late():
        c = v.ClobClientSync(base_url=url, timeout_ms=5000)
        print("blocking", c.markets().midpoint("b").mid)
        print("awaited", asyncio.run(awaited("a")))
        # A loop that cannot watch a descriptor is woken through the
        # interpreter lock, which is no longer to be had.
        try:
            with asyncio.Runner(loop_factory=NoReaderLoop) as r:
                print("no reader", r.run(awaited("n")))
        except v.VeltraneError as e:
            print("no reader:", type(e).__name__, e)

    atexit.register(late)
    import _veltrane as v
""")


def test_calls_from_an_atexit_handler_registered_before_the_import_work():
    server = RawServer()
    try:
        for p in _run_all([[ATEXIT_PROGRAM, server.url]] * 12):
            assert (p.returncode, p.stderr) == (0, ""), p.stderr[-2000:]
            assert p.stdout.splitlines() == [
                "blocking b", "awaited a",
                "no reader: VeltraneError cannot start a request: the interpreter is shutting down",
            ]
    finally:
        server.stop()


DAEMON_LOOP_PROGRAM = textwrap.dedent("""
    import asyncio, sys, threading, time
    import _veltrane as v

    url, n = sys.argv[1], int(sys.argv[2])
    shared = v.ClobClientSync(base_url=url, timeout_ms=5000)

    def blocking(fresh):
        while True:
            c = v.ClobClientSync(base_url=url, timeout_ms=5000) if fresh else shared
            try:
                c.markets().midpoint("1")
            except Exception:
                pass

    async def awaiting():
        c = v.ClobClient(base_url=url, timeout_ms=5000)
        while True:
            try:
                await c.markets().midpoint("1")
            except Exception:
                pass

    for i in range(n):
        threading.Thread(target=blocking, args=(i % 2 == 0,), daemon=True).start()
    threading.Thread(target=asyncio.run, args=(awaiting(),), daemon=True).start()
    time.sleep(0.05)
""")


@pytest.mark.parametrize("mode", ["answer", "close"])
def test_daemon_threads_calling_through_the_exit_end_quietly(mode):
    # Calls start before the exit hook, between it and finalization, and
    # end while the interpreter finalizes or never.
    servers = [RawServer(mode=mode, delay=d) for d in (0.0, 0.002, 0.01, 0.03)]
    try:
        argvs = [[DAEMON_LOOP_PROGRAM, s.url, "6"] for s in servers for _ in range(5)]
        for a, p in zip(argvs, _run_all(argvs)):
            assert (p.returncode, p.stderr) == (0, ""), (a[1], p.stderr[-2000:])
    finally:
        for s in servers:
            s.stop()


# A daemon thread runs its loop's code, called by the module, when the
# interpreter finalizes: Python ends that thread as it takes the lock back
# (pthread_exit), and the unwinding passes through the module's frames up
# to the interpreter. Here the loop's method the module calls spins in
# Python until then, so the thread is always ended inside it.
SPINNING_LOOP_PROGRAM = textwrap.dedent("""
    import asyncio, sys, threading
    import _veltrane as v

    url, method = sys.argv[1], sys.argv[2]
    spinning = threading.Event()

    class Loop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            if method == "add_reader":
                self.spin()
            return super().add_reader(*args)

        def call_later(self, delay, callback, *args, **kw):
            if method == "call_later":
                self.spin()
            return super().call_later(delay, callback, *args, **kw)

        def spin(self):
            spinning.set()
            while True:
                pass

    async def call():
        await v.ClobClient(base_url=url, timeout_ms=5000).markets().midpoint("1")

    threading.Thread(target=lambda: Loop().run_until_complete(call()), daemon=True).start()
    spinning.wait()
""")


@pytest.mark.parametrize("method", ["call_later", "add_reader"])
def test_a_daemon_thread_ended_inside_the_loop_code_the_module_called_ends_quietly(method):
    server = RawServer()
    try:
        for p in _run_all([[SPINNING_LOOP_PROGRAM, server.url, method]] * 3):
            assert (p.returncode, p.stderr) == (0, ""), p.stderr[-2000:]
    finally:
        server.stop()


# ---- fork ------------------------------------------------------------------

def _in_child(body) -> None:
    """Runs body() in a forked child and fails unless it returned cleanly."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover (the child reports through the pipe)
        os.close(r)
        try:
            msg = repr(body()).encode()
            code = 0
        except BaseException as e:  # noqa: B036
            msg, code = repr(e).encode(), 1
        os.write(w, msg)
        os._exit(code)
    os.close(w)
    _, status = os.waitpid(pid, 0)
    with os.fdopen(r, "rb") as f:
        out = f.read().decode()
    assert os.waitstatus_to_exitcode(status) == 0, out
    return out


def test_clients_made_before_a_fork_work_in_the_child_and_the_parent():
    server = RawServer()
    try:
        old = v.ClobClientSync(base_url=server.url, timeout_ms=5000)
        old_async = v.ClobClient(base_url=server.url, timeout_ms=5000)

        async def awaited(client, token):
            return (await client.markets().midpoint(token)).mid

        assert old.markets().midpoint("p1").mid == "p1"
        assert asyncio.run(awaited(old_async, "p2")) == "p2"

        def child():
            return [old.markets().midpoint("c1").mid,
                    v.ClobClientSync(base_url=server.url).markets().midpoint("c2").mid,
                    asyncio.run(awaited(old_async, "c3")),
                    asyncio.run(awaited(v.ClobClient(base_url=server.url), "c4"))]

        assert _in_child(child) == repr(["c1", "c2", "c3", "c4"])
        assert old.markets().midpoint("p3").mid == "p3"
        assert asyncio.run(awaited(old_async, "p4")) == "p4"
    finally:
        server.stop()


def test_fork_while_calls_are_in_flight():
    """A fork in the middle of traffic: the parent's calls finish, and the
    child's own call is answered on a connection of its own."""
    server = RawServer(delay=0.3)
    try:
        client = v.ClobClient(base_url=server.url, timeout_ms=5000)

        async def main():
            pending = [client.markets().midpoint(f"p{i}") for i in range(2)]
            await asyncio.sleep(0.05)
            out = _in_child(lambda: asyncio.run(one()))
            return out, [(await f).mid for f in pending]

        async def one():
            return (await client.markets().midpoint("c")).mid

        out, parent = asyncio.run(main())
        assert out == repr("c")
        assert parent == ["p0", "p1"]
    finally:
        server.stop()


_pool_client = None


def _pool_call(i):
    return _pool_client.markets().midpoint(f"w{i}").mid


def test_a_fork_pool_maps_calls():
    global _pool_client
    server = RawServer()
    try:
        _pool_client = v.ClobClientSync(base_url=server.url, timeout_ms=5000)
        assert _pool_call(-1) == "w-1"
        with mp.get_context("fork").Pool(3) as pool:
            assert pool.map(_pool_call, range(12), chunksize=1) == [f"w{i}" for i in range(12)]
        assert _pool_call(-2) == "w-2"
    finally:
        _pool_client = None
        server.stop()


# ---- idle pooled connections -------------------------------------------------

@pytest.mark.parametrize("idle", ["stray", "408"])
def test_bytes_on_an_idle_connection_never_answer_the_next_call(idle):
    server = RawServer(idle=idle)
    try:
        client = v.ClobClientSync(base_url=server.url, timeout_ms=3000)
        got = []
        for token in "ABCD":
            got.append(client.markets().midpoint(token).mid)
            time.sleep(0.15)  # the stray bytes arrive while the connection idles
        assert got == list("ABCD")
    finally:
        server.stop()


@pytest.mark.parametrize("idle", ["stray", "408"])
def test_bytes_on_an_idle_connection_never_answer_the_next_awaited_call(idle):
    server = RawServer(idle=idle)
    try:
        async def main():
            client = v.ClobClient(base_url=server.url, timeout_ms=3000)
            got = []
            for token in "ABCD":
                got.append((await client.markets().midpoint(token)).mid)
                await asyncio.sleep(0.15)
            return got

        assert asyncio.run(main()) == list("ABCD")
    finally:
        server.stop()


# ---- texts too long for a URL ------------------------------------------------

def _outcome(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return None, None


def test_texts_too_long_for_a_url_fail_alike_from_both_twins():
    server = RawServer()
    refusing = RawServer(mode="close")  # reads the request, answers nothing
    try:
        cases = [
            # a path segment beyond what a URL can hold: refused before sending
            (server, lambda c: c.markets().get("x" * 10_000_000), v.GammaSync, v.Gamma),
            # a query value beyond it: the same
            (server, lambda c: c.markets().midpoint("y" * 9_000_000), v.ClobClientSync, v.ClobClient),
            # a long query the server will not answer: the message stays short
            (refusing, lambda c: c.markets().midpoint("z" * 1_000_000), v.ClobClientSync,
             v.ClobClient),
        ]
        for srv, call, sync_cls, async_cls in cases:
            blocking = _outcome(lambda: call(sync_cls(base_url=srv.url)))

            async def awaited():
                return await call(async_cls(base_url=srv.url))

            assert blocking == _outcome(lambda: asyncio.run(awaited()))
            assert blocking[0] is v.NetworkError, blocking
            assert len(blocking[1]) < 1200
            assert blocking[1].startswith("Network error: ") and srv.url in blocking[1]
        assert server.requests == 0
    finally:
        server.stop()
        refusing.stop()


# Ctrl-C while the loop thread blocks signals, as it does for a moment each
# time it starts a thread (pthread_create): the kernel hands a signal for the
# process to a thread that does not block it. The calls made first have the
# loop asleep in epoll_wait with nothing due for two minutes. The mask and
# the kill go through ctypes with the interpreter lock held, so that nothing
# on the way looks at Python's signal flags.
SIGINT_PROGRAM = textwrap.dedent("""
    import asyncio, ctypes, signal, sys
    import _veltrane as v

    url = sys.argv[1]
    libc = ctypes.PyDLL(None)
    # Started in the background by a shell, the program would ignore SIGINT.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def sigint_mask(how):
        words = (ctypes.c_ulong * 16)()
        words[0] = 1 << (signal.SIGINT - 1)
        assert libc.pthread_sigmask(how, words, None) == 0

    async def main():
        c = v.ClobClient(base_url=url, timeout_ms=120000)
        calls = [asyncio.ensure_future(c.markets().midpoint("1")) for _ in range(20)]
        sigint_mask(signal.SIG_BLOCK)
        libc.kill(libc.getpid(), signal.SIGINT)
        libc.usleep(50000)
        sigint_mask(signal.SIG_UNBLOCK)
        await asyncio.gather(*calls)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


def test_ctrl_c_sent_while_the_loop_thread_blocks_it_ends_asyncio_run():
    # A signal taken by a thread of the module would set Python's flags where
    # nothing wakes the loop: the program would wait for the calls'
    # time-outs. It waits for the loop thread instead, which acts on it.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    try:
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        for _ in range(3):
            p = subprocess.run([sys.executable, "-c", SIGINT_PROGRAM, url],
                               capture_output=True, text=True, timeout=60)
            assert (p.returncode, p.stdout, p.stderr) == (0, "KeyboardInterrupt\n", ""), p.stderr[-2000:]
    finally:
        silent.close()


# The interpreter's own race: a SIGINT whose C handler runs on the loop's
# thread after the loop last looked at the signal flags, just before it goes
# to sleep in epoll_wait (asyncio.run's handler sets no wake-up descriptor).
# The preloaded late_sigint makes that moment happen every time, once the
# program arms it with its calls in flight. Nothing of the program's is due
# before the calls' time-outs (two minutes): the loop must still wake on its
# own to act on the signal.
LATE_SIGINT_PROGRAM = textwrap.dedent("""
    import asyncio, ctypes, signal, sys
    import _veltrane as v

    url = sys.argv[1]
    arm = ctypes.CDLL(None).late_sigint_arm
    # Started in the background by a shell, the program would ignore SIGINT.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    async def main():
        clients = [v.ClobClient(base_url=url, timeout_ms=120000) for _ in range(25)]
        calls = [asyncio.ensure_future(c.markets().midpoint("1")) for c in clients for _ in range(8)]
        await asyncio.sleep(0.3)
        arm()
        await asyncio.gather(*calls)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


@pytest.fixture(scope="module")
def late_sigint(tmp_path_factory):
    return build_shim(tmp_path_factory, "late_sigint", "-ldl")


def test_ctrl_c_taken_just_before_the_loop_sleeps_ends_asyncio_run(late_sigint):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD", ""), late_sigint) if p)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(256)
    try:
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        for _ in range(3):
            p = subprocess.Popen([sys.executable, "-c", LATE_SIGINT_PROGRAM, url], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                out, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                pytest.fail(f"still running 30 s after its Ctrl-C: {err[-1500:]}")
            assert (p.returncode, out) == (0, "KeyboardInterrupt\n"), err[-2000:]
            assert "late SIGINTs sent: 1" in err, err[-2000:]
    finally:
        silent.close()


# A KeyboardInterrupt or SystemExit raised inside the loop's code that the
# module calls (a signal's handler runs wherever the interpreter next looks
# at its flags) must reach the program, as it does from asyncio's own
# callbacks, and the call's task must still be woken. Here the loop raises
# it once, by hand or through a SIGTERM handler, where the module calls the
# loop: as the timer that wakes the loop re-arms (its tick, every second
# while calls are in flight), or as an awaited call's answer is completed
# (by a loop that watches the module's descriptor, or one that cannot; or
# in the future's own code, as the module takes its done-callback off).
LOOP_RAISING_PROGRAM = textwrap.dedent("""
    import asyncio, os, signal, sys, time
    import _veltrane as v

    url, where, how = sys.argv[1], sys.argv[2], sys.argv[3]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(5))

    class Loop(asyncio.SelectorEventLoop):
        armed = False
        in_module = False  # in a callback the module gave the loop

        def __init__(self):
            super().__init__()
            self.set_exception_handler(lambda loop, ctx: print("handler:", ctx, file=sys.stderr))

        def add_reader(self, fd, callback, *args):
            if where == "completion without a reader":
                raise NotImplementedError
            return super().add_reader(fd, self.marked(callback), *args)

        def call_soon_threadsafe(self, callback, *args, **kw):
            return super().call_soon_threadsafe(self.marked(callback), *args, **kw)

        def marked(self, callback):
            def run(*args):
                self.in_module = True
                try:
                    return callback(*args)
                finally:
                    self.in_module = False
            return run

        def call_later(self, delay, callback, *args, **kw):
            if where == "tick" and self.armed:
                self.fire()
            return super().call_later(delay, callback, *args, **kw)

        def call_soon(self, callback, *args, **kw):
            if where.startswith("completion") and self.armed and self.in_module:
                self.fire()
            return super().call_soon(callback, *args, **kw)

        def create_future(self):
            return Future(loop=self)

        def fire(self):
            self.armed = False
            print("fired", time.monotonic(), flush=True)
            if how == "interrupt":
                raise KeyboardInterrupt
            os.kill(os.getpid(), signal.SIGTERM)

    class Future(asyncio.Future):
        def remove_done_callback(self, fn):
            if where == "in the future" and self.get_loop().armed:
                self.get_loop().fire()
            return super().remove_done_callback(fn)

    async def call():
        loop = asyncio.get_running_loop()
        answer = v.ClobClient(base_url=url, timeout_ms=60000).markets().midpoint("7")
        loop.armed = True  # the call has armed the tick: the next arming is the tick's own
        try:
            return (await answer).mid
        finally:
            print("woken", flush=True)

    if how == "interrupt":
        loop = Loop()
        task = loop.create_task(call())
        try:
            loop.run_until_complete(task)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", time.monotonic(), flush=True)
        # The program goes on with the loop: the call still ends.
        print("answer", loop.run_until_complete(task))
        loop.close()
    else:
        class Policy(asyncio.DefaultEventLoopPolicy):
            def new_event_loop(self):
                return Loop()

        asyncio.set_event_loop_policy(Policy())
        try:
            asyncio.run(call())
        except SystemExit:
            print("SystemExit", time.monotonic(), flush=True)
            raise
""")


@pytest.mark.parametrize("how", ["interrupt", "sigterm"])
@pytest.mark.parametrize("where", ["tick", "completion", "completion without a reader",
                                   "in the future"])
def test_an_interrupt_raised_in_the_loop_code_the_module_calls_reaches_the_program(where, how):
    # The tick re-arms a second after the call began: its answer comes later.
    server = RawServer(delay=5.0 if where == "tick" else 0.0)
    try:
        try:
            p = subprocess.run([sys.executable, "-c", LOOP_RAISING_PROGRAM, server.url, where, how],
                               capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"still running after 30 s: {e.stdout!r} {e.stderr!r}")
        lines = p.stdout.split("\n")
        caught = "KeyboardInterrupt" if how == "interrupt" else "SystemExit"
        words = [line.split(" ")[0] for line in lines]
        if how == "interrupt":
            assert (p.returncode, words) == (0, ["fired", caught, "woken", "answer", ""]), p.stderr[-2000:]
            assert lines[3] == "answer 7"
        else:
            assert (p.returncode, words) == (5, ["fired", "woken", caught, ""]), p.stderr[-2000:]
        # Nothing went to the loop's exception handler, or anywhere else.
        assert p.stderr == ""
        fired = float(lines[0].split(" ")[1])
        reached = float(lines[words.index(caught)].split(" ")[1])
        assert reached - fired < 2.0
    finally:
        server.stop()


# The reactor's wake-up of a thread asleep in epoll_wait with no time-out is
# an epoll_ctl(EPOLL_CTL_MOD, EPOLLIN | EPOLLERR | EPOLLET) of its
# interrupter. This epoll_ctl, preloaded into the program, drops every such
# call once armed (saying it succeeded), and says at the very end how many
# it dropped. Armed by an exit handler registered before the import, so
# that it runs after the module's own, before the threads are stopped.
LOSING_EPOLL_CTL = r"""
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

static int armed, lost;

void lose_wakeups(void) { __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST); }

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* ev) {
  if (__atomic_load_n(&armed, __ATOMIC_SEQ_CST) && op == EPOLL_CTL_MOD && ev != NULL &&
      ev->events == (EPOLLIN | EPOLLERR | EPOLLET)) {
    __atomic_add_fetch(&lost, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  return (int)syscall(SYS_epoll_ctl, epfd, op, fd, ev);
}

__attribute__((destructor)) static void report(void) {
  dprintf(2, "wake-ups lost: %d\n", __atomic_load_n(&lost, __ATOMIC_SEQ_CST));
}
"""

LOST_WAKEUP_PROGRAM = textwrap.dedent("""
    import asyncio, atexit, ctypes, os, signal, sys

    atexit.register(ctypes.CDLL(None).lose_wakeups)
    import _veltrane as v

    url = sys.argv[1]
    signal.signal(signal.SIGINT, signal.default_int_handler)

    async def main():
        c = v.ClobClient(base_url=url, timeout_ms=120000)
        calls = [asyncio.ensure_future(c.markets().midpoint("1")) for _ in range(20)]
        await asyncio.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)
        await asyncio.gather(*calls)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


def test_the_exit_ends_though_the_threads_miss_their_wake_up(tmp_path):
    # Every wake-up the reactor makes at exit is lost: the exchange threads,
    # asleep in epoll_wait with no time-out, would sleep through their stop
    # until the calls' time-outs (two minutes), or for ever. The exit wakes
    # them by another path too.
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the preloaded epoll_ctl")
    source = tmp_path / "losing.c"
    source.write_text(LOSING_EPOLL_CTL)
    shim = tmp_path / "losing.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(shim), str(source)], check=True, timeout=120)
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD", ""), str(shim)) if p)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    try:
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        # A thread that is busy when the stop comes (a loaded machine) needs
        # no wake-up, so a run may lose none: every run must exit, and the
        # runs go on until three of them did lose one (the case occurred).
        lossy = 0
        for _ in range(12):
            p = subprocess.run([sys.executable, "-c", LOST_WAKEUP_PROGRAM, url], env=env,
                               capture_output=True, text=True, timeout=60)
            assert (p.returncode, p.stdout) == (0, "KeyboardInterrupt\n"), p.stderr[-2000:]
            lost = [line for line in p.stderr.splitlines() if line.startswith("wake-ups lost: ")]
            assert len(lost) == 1, p.stderr[-2000:]
            lossy += int(lost[0].split(": ")[1]) >= 1
            if lossy == 3:
                break
        assert lossy >= 1, "no run lost a wake-up: the case never occurred"
    finally:
        silent.close()
