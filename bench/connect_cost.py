"""What connections being made cost the other calls and the module's
threads: good calls beside connects that hang, storms of new connections,
and blocking calls that each make a new connection; aiohttp (and requests
for the blocking row) beside.

Rows, each run in a fresh process of its own:

a. Beside hanging connects: N awaited calls (N = 0, 100, 1,000, 3,000) to a
   listener whose accept queue is full (the system drops every handshake
   that comes to it), time-out 20 s, started first; then good awaited
   calls to a server that answers at once, 64 in flight over 1,024 warmed
   client objects (as in bench/time_outs.py). Over the window 1 s to 4 s
   after every hanging call took its first step: the good calls a second, and the CPU
   of the whole process (the module's threads and the event loop's) per
   good call, in microseconds. The process then ends without waiting for
   the hanging calls.
b. Storms: N awaited calls at once (N = 250, 1,000, 4,000), each on a
   client object of its own and so on a new connection, to one of three
   targets: a full backlog (the listener above, time-out 2 s: each call
   ends by it), a fast plain server (the same as row a's), and a fast
   HTTPS server (each handshake completes and the certificate, under no
   root of the module's, is refused: an aiohttp call refuses it too,
   with its default verification). From the first call started to the
   last ended: the module's threads' CPU and the event loop's, the wall
   time, and the calls that ended as expected (answered; refused the
   certificate; ended by the time-out).
c. Blocking, fresh connections: 64 threads, each making calls in turn over
   16 client objects of its own with `pool_size=0` (no connection kept:
   each call makes a new one), for 3 s; the calls' p50 / p99 / max in ms,
   the calls a second, and the CPU of the process per call. Beside it,
   requests.get on 64 threads (a new connection a call).

"module thr" is the process's CPU less the main thread's and less the
threads it had before it imported the module or the peer (as in
bench/time_outs.py); for aiohttp, whatever threads it started.

Against a given build: `--module-path DIR` (repeatable) puts DIR, holding
a built `_veltrane*.so`, first on the module's path; with two or more, each
round runs every row with each build in turn, alternating. The summary
gives each build's medians over the rounds and its ratio to the first
build's.

Usage: python bench/connect_cost.py [--module-path DIR]... [--rounds N]
       [--rows abc] [--only veltrane|peers]
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
sys.path.insert(0, HERE)

from time_outs import at, median, raise_limit, task_ticks  # noqa: E402

HANGING = [0, 100, 1000, 3000]
HANG_TIMEOUT_MS = 20000
WINDOW = (1.0, 4.0)
GOOD_IN_FLIGHT, GOOD_CLIENTS = 64, 1024
STORMS = [250, 1000, 4000]
TARGETS = ["backlog", "plain", "https"]
STORM_TIMEOUT_MS = {"backlog": 2000, "plain": 20000, "https": 20000}
THREADS, PER_THREAD_CLIENTS, BLOCKING_S = 64, 16, 3.0


def rows(which: str) -> list[tuple]:
    out = []
    if "a" in which:
        out += [("a", n, "") for n in HANGING]
    if "b" in which:
        out += [("b", n, t) for t in TARGETS for n in STORMS]
    if "c" in which:
        out += [("c", THREADS, "")]
    return out


def label(row: tuple) -> str:
    kind, n, target = row
    if kind == "a":
        return f"a. good calls beside {n:,} hanging"
    if kind == "b":
        return f"b. storm of {n:,}, {target}"
    return f"c. blocking, {n} threads, new connections"


def serve_tls() -> None:
    """A fast HTTPS server (a process of its own): prints its URL, serves
    until stdin closes."""
    raise_limit()
    work = tempfile.mkdtemp(prefix="cost-tls-")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    body = b'{"mid":"0.5"}'
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)

    class Proto(asyncio.Protocol):
        def connection_made(self, transport):
            self.t, self.buf = transport, b""

        def data_received(self, data):
            self.buf += data
            while b"\r\n\r\n" in self.buf:
                _, self.buf = self.buf.split(b"\r\n\r\n", 1)
                self.t.write(answer)

        def error_received(self, exc):
            pass

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda *_: None)  # refused certificates, aborted handshakes
        server = await loop.create_server(Proto, "127.0.0.1", 0, ssl=ctx, backlog=8192)
        print(f"https://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Event().wait()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    for _ in sys.stdin:
        pass


def child(row: str, n: int, target: str, who: str, module_path: str, urls: dict) -> None:
    raise_limit()
    if module_path:
        sys.path.insert(0, os.path.abspath(module_path))
    hz = os.sysconf("SC_CLK_TCK")
    main_tid = str(os.getpid())
    before = set(os.listdir("/proc/self/task")) - {main_tid}

    def cpu() -> dict:
        ru = resource.getrusage(resource.RUSAGE_SELF)
        pre = sum(t or 0 for t in (task_ticks(tid) for tid in before)) / hz
        return {"process": ru.ru_utime + ru.ru_stime, "main": time.thread_time(), "pre": pre}

    def spent(a: dict, b: dict) -> dict:
        main = b["main"] - a["main"]
        return {"module": max(0.0, b["process"] - a["process"] - main - (b["pre"] - a["pre"])),
                "main": main, "process": b["process"] - a["process"] - (b["pre"] - a["pre"])}

    peers = who != "veltrane"
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    if peers:
        import aiohttp
        import requests
    else:
        import _veltrane as v

    def text(e: BaseException) -> str:
        return f"{type(e).__name__}"

    report: dict = {"load": None}
    if row == "a":
        hang_url, good_url = urls["backlog"], urls["plain"]
        stop = [False]
        done = [0]
        failed: dict = {}

        async def run():
            if peers:
                hang_s = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))
                good_s = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=GOOD_IN_FLIGHT))

                def hang_call():
                    return hang_s.get(f"{hang_url}/midpoint", params={"token_id": "t"},
                                      timeout=aiohttp.ClientTimeout(total=HANG_TIMEOUT_MS / 1000))

                async def good(_):
                    async with good_s.get(f"{good_url}/midpoint", params={"token_id": "t"}) as r:
                        await r.read()
                goods = [good]
            else:
                hanging = [v.ClobClient(base_url=hang_url, timeout_ms=HANG_TIMEOUT_MS).markets() for _ in range(n)]
                goods = [v.ClobClient(base_url=good_url).markets().midpoint for _ in range(GOOD_CLIENTS)]
            for i in range(0, len(goods), GOOD_IN_FLIGHT):
                await asyncio.gather(*(g("t") for g in goods[i:i + GOOD_IN_FLIGHT]))

            async def swallow(aw):
                try:
                    if peers:
                        async with aw as r:
                            await r.read()
                    else:
                        await aw
                except Exception:  # noqa: BLE001 - these are to hang; any end is fine
                    pass
            pending = [asyncio.ensure_future(swallow(hang_call() if peers else hanging[i].midpoint("t")))
                       for i in range(n)]
            # The window is timed from when every hanging call has taken its
            # first step (its connect begun), however long starting them took.
            await asyncio.sleep(0)
            t0 = time.monotonic()
            turn = iter(range(1 << 62))

            async def worker():
                while not stop[0]:
                    g = goods[next(turn) % len(goods)]
                    try:
                        await g("t")
                        done[0] += 1
                    except Exception as e:  # noqa: BLE001 - counted
                        failed[text(e)] = failed.get(text(e), 0) + 1
            workers = [asyncio.ensure_future(worker()) for _ in range(GOOD_IN_FLIGHT)]
            await asyncio.sleep(max(0.0, t0 + WINDOW[0] - time.monotonic()))
            c0, d0, w0 = cpu(), done[0], time.monotonic()
            await asyncio.sleep(max(0.0, t0 + WINDOW[1] - time.monotonic()))
            c1, d1, w1 = cpu(), done[0], time.monotonic()
            stop[0] = True
            await asyncio.gather(*workers)
            still = sum(not p.done() for p in pending)
            return spent(c0, c1), d1 - d0, w1 - w0, still
        used, good_n, wall, still = loop.run_until_complete(run())
        report.update(cpu=used, good=good_n, wall=wall, still_hanging=still, failed=failed)
    elif row == "b":
        url, t_ms = urls[target], STORM_TIMEOUT_MS[target]
        ends: dict = {}

        async def run():
            if peers:
                session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0, force_close=True))

                async def call():
                    async with session.get(f"{url}/midpoint", params={"token_id": "t"},
                                           timeout=aiohttp.ClientTimeout(total=t_ms / 1000)) as r:
                        await r.read()
                calls = [call for _ in range(n)]
            else:
                calls = [v.ClobClient(base_url=url, timeout_ms=t_ms).markets().midpoint for _ in range(n)]

            async def one(c):
                start = time.monotonic()
                try:
                    await (c() if peers else c("t"))
                    key = "answered"
                except Exception as e:  # noqa: BLE001 - counted
                    took = time.monotonic() - start
                    cert = "Certificate" in type(e).__name__ or (not peers and target == "https"
                                                                  and took < t_ms / 1000 - 0.05)
                    key = ("certificate refused" if cert else
                           "time-out" if took >= t_ms / 1000 - 0.05 else text(e))
                ends[key] = ends.get(key, 0) + 1
            t0, c0 = time.monotonic(), cpu()
            await asyncio.gather(*(one(c) for c in calls))
            c1, t1 = cpu(), time.monotonic()
            if peers:
                await session.close()
            return spent(c0, c1), t1 - t0
        used, wall = loop.run_until_complete(run())
        report.update(cpu=used, wall=wall, ends=ends)
    else:
        url = urls["plain"]
        lat: list = []
        failed = {}
        lock = threading.Lock()
        go, stop = threading.Event(), [False]

        def worker():
            if peers:
                fns = [lambda: requests.get(f"{url}/midpoint", params={"token_id": "t"}, timeout=10).content]
            else:
                ms = [v.ClobClientSync(base_url=url, pool_size=0, timeout_ms=10000).markets()
                      for _ in range(PER_THREAD_CLIENTS)]
                fns = [lambda m=m: m.midpoint("t") for m in ms]
            mine, i = [], 0
            go.wait()
            while not stop[0]:
                start = time.monotonic()
                try:
                    fns[i % len(fns)]()
                    mine.append(time.monotonic() - start)
                except Exception as e:  # noqa: BLE001 - counted
                    with lock:
                        failed[text(e)] = failed.get(text(e), 0) + 1
                i += 1
            with lock:
                lat.extend(mine)
        threads = [threading.Thread(target=worker) for _ in range(n)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        c0, t0 = cpu(), time.monotonic()
        go.set()
        time.sleep(BLOCKING_S)
        stop[0] = True
        for t in threads:
            t.join()
        c1, t1 = cpu(), time.monotonic()
        report.update(cpu=spent(c0, c1), wall=t1 - t0, latencies=sorted(lat), failed=failed)
    report["load"] = os.getloadavg()[0]
    print(json.dumps(report), flush=True)
    os._exit(0)  # the hanging calls are not waited for


def run_child(args: list[str]) -> tuple[dict | None, str]:
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *args],
                          capture_output=True, text=True, timeout=300)
    if proc.returncode != 0 or not proc.stdout.strip():
        return None, f"the process failed (exit {proc.returncode})\n{proc.stderr[-2000:]}"
    return json.loads(proc.stdout.splitlines()[-1]), ""


def figure(row: tuple, rep: dict) -> tuple[float, str]:
    """The row's headline figure (smaller is better) and its line."""
    kind = row[0]
    used = rep["cpu"]
    if kind == "a":
        per = used["process"] / rep["good"] * 1e6 if rep["good"] else float("nan")
        fails = sum(rep["failed"].values())
        return per, (f"{per:8.0f} us/good call  {rep['good'] / rep['wall']:8,.0f} good/s  module thr"
                     f" {used['module']:5.2f}  loop {used['main']:5.2f}  still hanging {rep['still_hanging']:,}"
                     + (f"  good failed {fails:,}" if fails else ""))
    if kind == "b":
        ends = ", ".join(f"{k} {n:,}" for k, n in sorted(rep["ends"].items()))
        # aiohttp starts no thread: its work is all on the loop's.
        headline = used["module"] if used["module"] > 0 or used["main"] == 0 else used["main"]
        return headline, (f"module thr {used['module']:6.2f}  loop {used['main']:5.2f}"
                                f"  wall {rep['wall']:5.2f} s  {ends}")
    lat = [x * 1000 for x in rep["latencies"]]
    if not lat:
        return float("nan"), "no call answered"
    fails = sum(rep["failed"].values())
    return at(lat, 0.99), (f"p50 {at(lat, 0.5):6.1f}  p99 {at(lat, 0.99):6.1f}  max {lat[-1]:7.1f} ms"
                           f"  {len(lat) / rep['wall']:7,.0f} calls/s  {used['process'] / len(lat) * 1e6:5.0f}"
                           f" us CPU/call" + (f"  failed {fails:,}" if fails else ""))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module-path", action="append", default=[])
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--rows", default="abc")
    ap.add_argument("--only", choices=("veltrane", "peers"), default=None)
    args = ap.parse_args()
    raise_limit()
    builds = args.module_path or [""]
    runs = ([("veltrane", b) for b in builds] if args.only != "peers" else []) \
        + ([("peers", "")] if args.only != "veltrane" else [])

    from fakes.static import StaticServer
    from helpers import Dropping

    plain = StaticServer({"/midpoint": b'{"mid":"0.5"}'}, processes=2)
    dropping = Dropping()
    tls = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-tls"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    results = []
    started = time.monotonic()
    try:
        urls = {"plain": plain.url, "backlog": f"http://127.0.0.1:{dropping.port}",
                "https": tls.stdout.readline().strip()}
        for r in range(1, args.rounds + 1):
            for row in rows(args.rows):
                for who, build in runs:
                    rep, failed = run_child([row[0], str(row[1]), row[2], who, build, json.dumps(urls)])
                    results.append((r, row, who, build, rep, failed))
                    time.sleep(1.0)  # closed connections settle
    finally:
        tls.stdin.close()
        tls.wait(30)
        plain.stop()
        dropping.close()

    labels = {b: (b if b else "PYTHONPATH") for b in builds}

    def name(who, build, row):
        if who != "veltrane":
            return "requests" if row[0] == "c" else "aiohttp"
        return f"veltrane {labels[build]}"
    width = max(24, *(len(name("veltrane", b, ())) for b in builds))
    print("\nWhat connections being made cost (CPU in seconds; load = the machine's 1-minute load average)")
    figures: dict = {}
    for r, row, who, build, rep, failed in results:
        head = f"{label(row):<44} {name(who, build, row):<{width}} {r:>3}"
        if rep is None:
            print(f"{head}  {failed.splitlines()[0]}")
            continue
        value, line = figure(row, rep)
        figures.setdefault((row, who, build), []).append(value)
        print(f"{head}  {line}  load {rep['load']:.1f}")
    if len(builds) > 1 or args.rounds > 1:
        print("\nmedians over the rounds of the headline figure (a: us CPU per good call; b: module thr CPU s,"
              " aiohttp: its loop's; c: p99 ms), and the ratio to the first build's")
        for row in rows(args.rows):
            base = figures.get((row, "veltrane", builds[0]))
            for who, build in runs:
                vals = figures.get((row, who, build))
                if not vals:
                    continue
                m = median(vals)
                ratio = f"  x{m / median(base):.2f}" if base and who == "veltrane" and build != builds[0] \
                    and median(base) else ""
                print(f"{label(row):<44} {name(who, build, row):<{width}} {m:9.2f}{ratio}")
    print(f"({time.monotonic() - started:.0f} s in all)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve-tls"]:
        serve_tls()
    elif sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], json.loads(sys.argv[7]))
    else:
        main()
