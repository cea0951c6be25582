"""Ctrl-C with awaited calls pending, then the program's exit, many times.

Each run is a fresh process: `asyncio.run` with 200 awaited calls pending on
25 clients (8 calls each), the calls of 1 client in 5 to a listener whose
accept queue is full (their connects hang), the others to a listener that
accepts and never answers; time-outs 30 s. SIGINT is sent a random 0-2 s
after the process starts (before the calls are made in some runs, while
the interpreter starts; the runs whose calls were pending are counted). A
run passes when the process has exited within 2 s of its signal.

A process still there 10 s after its signal is looked at before it is
killed: each thread's name, system call (/proc/PID/task/TID/syscall) and
blocked signals, the process's descriptors, what each of its epoll sets
watches and the count of each eventfd (fdinfo), and, last (attaching stops
the sleep it looks at), every thread's stack from gdb when gdb is there.
Such a run is put down to the module's stop at exit when its main thread
was found there, to the program when the interpreter had dropped the
KeyboardInterrupt (raised inside an import's clean-up: "Exception ignored
in ..."; the program then runs on until its calls time out).

`--after-pending` times the signal from the moment the program says its
calls are pending rather than from its start (every run then counts);
`--without-module` runs the same program with asyncio's own connections in
place of the module's calls (the same listeners, the same count and
time-outs), so that what the interpreter does alone is measured the same
way.

Usage: python bench/exit_after_ctrl_c.py [--runs N] [--jobs J]
       [--window LO HI] [--after-pending] [--without-module] [--minutes M]
(default: 1,000 runs, 6 at once, the signal 0-2 s after start)
"""
from __future__ import annotations

import argparse
import os
import random
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from helpers import Dropping  # noqa: E402

EXIT_BOUND_S = 2.0
LOOK_AFTER_S = 10.0

PROGRAM = textwrap.dedent("""
    import asyncio, signal, sys
    import _veltrane as v

    silent, dropping = sys.argv[1], sys.argv[2]
    # Started by a program that may ignore SIGINT, it would be ignored here.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    async def main():
        clients = [v.ClobClient(base_url=dropping if i % 5 == 0 else silent, timeout_ms=30000)
                   for i in range(25)]
        calls = [asyncio.ensure_future(c.markets().midpoint("1")) for c in clients for _ in range(8)]
        print("pending", flush=True)
        await asyncio.gather(*calls)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


# The same program without the module: each call an asyncio connection that
# sends the request and waits for an answer, within the same time-out.
PROGRAM_WITHOUT_MODULE = textwrap.dedent("""
    import asyncio, signal, sys
    from urllib.parse import urlsplit

    silent, dropping = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGINT, signal.default_int_handler)

    async def call(url):
        u = urlsplit(url)
        r, w = await asyncio.wait_for(asyncio.open_connection(u.hostname, u.port), 30)
        w.write(b"GET /midpoint?token_id=1 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
        await asyncio.wait_for(r.read(1), 30)

    async def main():
        calls = [asyncio.ensure_future(call(dropping if i % 5 == 0 else silent))
                 for i in range(25) for _ in range(8)]
        print("pending", flush=True)
        await asyncio.gather(*calls)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


class Silent:
    """Accepts every connection and never answers; closes each once its
    peer has."""

    def __init__(self) -> None:
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4096)
        self._sock.setblocking(False)
        self.port = self._sock.getsockname()[1]
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._sock, selectors.EVENT_READ)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop:
            for key, _ in self._sel.select(0.2):
                if key.fileobj is self._sock:
                    try:
                        while True:
                            c, _ = self._sock.accept()
                            c.setblocking(False)
                            self._sel.register(c, selectors.EVENT_READ)
                    except (BlockingIOError, OSError):
                        pass
                    continue
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._sel.unregister(key.fileobj)
                    key.fileobj.close()

    def close(self) -> None:
        self._stop = True
        self._thread.join()
        self._sock.close()


def look_at(pid: int) -> str:
    """What a process that did not exit is doing (see the module's text)."""
    out = []

    def read(path: str) -> str:
        try:
            with open(path) as f:
                return f.read()
        except OSError as e:
            return f"<{e.strerror}>"

    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        base = f"/proc/{pid}/task/{tid}"
        status = dict(line.split(":\t", 1) for line in read(f"{base}/status").splitlines() if ":\t" in line)
        out.append(f"thread {tid} {status.get('Name', '?').strip()} state={status.get('State', '?').strip()} "
                   f"SigBlk={status.get('SigBlk', '?').strip()} syscall={read(f'{base}/syscall').strip()} "
                   f"wchan={read(f'{base}/wchan').strip()}")
    fd_dir = f"/proc/{pid}/fd"
    try:
        fds = sorted(os.listdir(fd_dir), key=int)
    except OSError:
        fds = []
    for fd in fds:
        try:
            target = os.readlink(f"{fd_dir}/{fd}")
        except OSError:
            continue
        line = f"fd {fd} -> {target}"
        if "eventpoll" in target or "eventfd" in target:
            info = read(f"/proc/{pid}/fdinfo/{fd}")
            line += "\n    " + "\n    ".join(
                l for l in info.splitlines() if l.startswith(("tfd", "eventfd-count")))
        out.append(line)
    if shutil.which("gdb"):
        g = subprocess.run(["gdb", "-q", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                           capture_output=True, text=True, timeout=120)
        out.append(g.stdout[-20000:])
    return "\n".join(out)


def one_run(silent: str, dropping: str, window: tuple[float, float], env: dict,
            program: str = PROGRAM, after_pending: bool = False) -> dict:
    p = subprocess.Popen([sys.executable, "-c", program, silent, dropping], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.monotonic()
    first = ""
    if after_pending:
        first = p.stdout.readline()
        started = time.monotonic()
    delay = random.uniform(*window)
    time.sleep(max(0.0, started + delay - time.monotonic()))
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    look = None
    try:
        out, err = p.communicate(timeout=LOOK_AFTER_S)
    except subprocess.TimeoutExpired:
        look = look_at(p.pid)
        p.kill()
        out, err = p.communicate()
    took = time.monotonic() - sent
    out = first + out
    return {"delay": sent - started, "took": took, "rc": p.returncode, "out": out, "err": err, "look": look,
            "pid": p.pid}


def main() -> None:
    # Started in the background by a shell, this process would ignore
    # SIGINT, and so would each run until it set a handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--window", type=float, nargs=2, default=(0.0, 2.0))
    ap.add_argument("--after-pending", action="store_true", help="time the signal from the calls' start")
    ap.add_argument("--without-module", action="store_true", help="the same program with asyncio's connections")
    ap.add_argument("--minutes", type=float, default=0.0, help="stop starting runs after this long (0: no bound)")
    args = ap.parse_args()

    silent = Silent()
    dropping = Dropping()
    urls = (f"http://127.0.0.1:{silent.port}", f"http://127.0.0.1:{dropping.port}")
    env = dict(os.environ)
    deadline = time.monotonic() + args.minutes * 60 if args.minutes > 0 else None
    lock = threading.Lock()
    seen = {"runs": 0, "late": [], "hung": [], "no_interrupt": 0, "rc": {}, "worst": 0.0, "tooks": [],
            "pending": 0}

    def worker(_: int) -> None:
        while True:
            with lock:
                if seen["runs"] >= args.runs or (deadline is not None and time.monotonic() > deadline):
                    return
                seen["runs"] += 1
                n = seen["runs"]
            r = one_run(*urls, tuple(args.window), env,
                        PROGRAM_WITHOUT_MODULE if args.without_module else PROGRAM, args.after_pending)
            with lock:
                seen["tooks"].append(r["took"])
                seen["worst"] = max(seen["worst"], r["took"])
                seen["rc"][r["rc"]] = seen["rc"].get(r["rc"], 0) + 1
                if "pending" in r["out"]:
                    seen["pending"] += 1
                if "KeyboardInterrupt" not in r["out"] and "KeyboardInterrupt" not in r["err"]:
                    seen["no_interrupt"] += 1
                if r["took"] > EXIT_BOUND_S:
                    seen["late"].append(r)
                    print(f"run {n}: signal at {r['delay']:.3f} s, exited {r['took']:.3f} s later "
                          f"(rc {r['rc']})", flush=True)
                if r["look"] is not None:
                    # Where the process was: in the module's stop at exit, or
                    # still running its program (the interpreter can drop a
                    # KeyboardInterrupt raised inside an import's clean-up,
                    # "Exception ignored in ...": the calls then run on).
                    r["where"] = ("exit: the module's stop" if "stop_for_exit" in r["look"]
                                  else "the program still ran" if "Exception ignored" in r["err"]
                                  else "elsewhere")
                    seen["hung"].append(r)
                    print(f"run {n} (pid {r['pid']}) still there {LOOK_AFTER_S:.0f} s after its signal "
                          f"(sent {r['delay']:.3f} s after start):\n{r['look']}\n--- stderr:\n{r['err'][-3000:]}",
                          flush=True)
                if n % 500 == 0:
                    print(f"... {n} runs started", flush=True)

    began = time.monotonic()
    try:
        with ThreadPoolExecutor(args.jobs) as pool:
            list(pool.map(worker, range(args.jobs)))
    finally:
        silent.close()
        dropping.close()
    tooks = sorted(seen["tooks"])
    runs = len(tooks)

    def q(f: float) -> float:
        return tooks[min(runs - 1, int(f * runs))] if runs else 0.0

    print(f"{runs} runs in {time.monotonic() - began:.0f} s, {args.jobs} at once, "
          f"signal {args.window[0]:g}-{args.window[1]:g} s after "
          f"{'the calls started' if args.after_pending else 'start'}"
          f"{', without the module' if args.without_module else ''}")
    print(f"exited within {EXIT_BOUND_S:g} s of the signal: {runs - len(seen['late'])} of {runs}; "
          f"still there after {LOOK_AFTER_S:g} s: {len(seen['hung'])}")
    print(f"signal to exit: median {q(0.5) * 1000:.0f} ms, p99 {q(0.99) * 1000:.0f} ms, "
          f"worst {seen['worst'] * 1000:.0f} ms")
    print(f"exit statuses: {dict(sorted(seen['rc'].items(), key=lambda kv: str(kv[0])))}; "
          f"runs without KeyboardInterrupt printed: {seen['no_interrupt']}")
    print(f"runs whose signal came once the calls were pending: {seen['pending']}")
    for where in sorted({r["where"] for r in seen["hung"]}):
        print(f"still there after {LOOK_AFTER_S:g} s, {where}: "
              f"{sum(1 for r in seen['hung'] if r['where'] == where)}")


if __name__ == "__main__":
    main()
