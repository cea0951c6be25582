"""Names with several addresses, some of which never connect: which calls
answer, and when, across a sweep of time-outs, with aiohttp beside.

Layouts (the addresses of one name, in the order the lookup gives them):
D = an address that drops the handshake (a listener whose accept queue is
full: the system drops every SYN that comes to it), R = one that refuses
(nothing listens there), L = a live server; 4 / 6 = IPv4 / IPv6.

    D4 L4, D6 L4, D6 D6 L4, D4 D4 L4, R4 D4 L4, D4 D6 L6 L4,
    and 20 addresses of which only the last is live (19 x D4, L4), T = 6 s.

For each layout, time-out T, way (awaited, blocking) and scheme (http,
https): 32 calls at once, each on a client object of its own (so each
makes a new connection), every one with `timeout_ms=T`. Over HTTPS the
live server completes every handshake and the module refuses its
certificate (no loopback server is under the module's roots): the call
ends with a network error well before T, and that ending is its answer
(the server counts the handshakes, shown as a check). aiohttp, awaited
(it has no blocking way), makes the same calls with
`ClientTimeout(total=T)` through a session of its own per run, with its
default resolver and happy-eyeballs delay; over HTTPS its default
verification refuses the same certificate after the same handshake.

Expected: a call is expected to answer when its live address is reached
by attempts made in the lookup's order with the two families interleaved
(the first of the other family second), the next starting 250 ms after
the last one started (sooner, down to 100 ms, when the time left before T,
shared among the addresses not yet tried, is shorter) or at once when the
last was refused, with EXCHANGE ms to spare before T. For D4 L4 that is
every T >= 150 ms (the live address reached at 100 ms); for D4 D4 L4,
T >= 250 ms (at 200 ms). Calls with a
smaller T are not counted either way ("early ok" says how many answered
all the same).

Per layout, way, scheme and client: answered of expected; the T values
where an expected call did not answer (the first few); the median time
of the answers (ms; over every answered call), and beside it the median
where the live address is reached by the 250 ms steps (the figure to
compare with aiohttp's), and the median at T = 1,000 ms ("@T"; the one T
of the layout of 20 addresses), where a connect that waits for half the
time-out shows.

Every run happens in a network namespace and a mount namespace of the
benchmark's own (unshare: run as root), where the loopback interface has
the IPv6 addresses the layouts need, and a hosts file, nsswitch.conf and
gai.conf of ours give each layout's name its addresses in order. The order
the lookup really gives is printed; expectations follow it. Where no such
namespace can be made the benchmark says so and ends.

Sweeps: the default is a few T per layout around the points where
answers become due (what `make bench` runs, a few minutes); `--sweep full`
is every T from 150 to 1,100 ms in 1 ms steps and RANDOM_FULL random T up
to 3 s (hours); `--times 300,402,...` any list.

Then a probe: a call to D4 L4 (T = 1,500 ms) and, started with it, another
client's call on the same exchange thread that the server answers after a
delay (243-245 and 743-745 ms by default: the other answer then comes a
few milliseconds before the next address is due, on 250 ms steps and on
libcurl's half of the time-out; "other ms" shows when it came): the D4 L4
calls that did not answer, over `--probe-runs` runs (10 by default; 0 for
none), both ways, and the median times of both calls.

Against a given build: `--module-path DIR` (repeatable) puts DIR, holding
a built `_veltrane*.so`, first on the module's path; without it, the module
is whatever PYTHONPATH finds. With several, the builds run in turn for each
layout, way and scheme, alternating, then aiohttp; in the probe, run by
run.

Usage: python bench/connect_layouts.py [--module-path DIR]... [--sweep default|full]
       [--times LIST] [--layouts 'D4 L4;R4 D4 L4'] [--ways awaited,blocking]
       [--schemes http,https] [--only veltrane|peers] [--seed N]
       [--probe-runs N] [--probe-delays 243,...] [--probe-t MS]
(`--times none`: the probe alone)
"""
from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

CALLS = 32
STEP_MS = 250       # the wait before the next address
SHORTEST_STEP_MS = 100  # ... when the time left, shared among the addresses not yet tried, is shorter
SET_UP_MS = 10000   # a new connection's set-up is given up then, whatever T
EXCHANGE_MS = 50    # what an exchange needs once connected
LONG = "D4 " * 19 + "L4"
LAYOUTS = ["D4 L4", "D6 L4", "D6 D6 L4", "D4 D4 L4", "R4 D4 L4", "D4 D6 L6 L4", LONG]
FIXED_T = {LONG: [6000]}  # a layout swept at these T alone
DEFAULT_TIMES = [150, 270, 300, 402, 420, 560, 620, 1000]
RANDOM_DEFAULT, RANDOM_FULL = 1, 50
PORTS = {"http": 7680, "https": 7643}
DOMAIN = "layouts.test"
INSIDE = "VELTRANE_LAYOUTS_INSIDE"


def short(layout: str) -> str:
    return "19 x D4, L4" if layout == LONG else layout


def addresses(index: int, layout: str) -> list[tuple[str, str, int]]:
    """(kind D/R/L, address, family) of each address of the layout's name,
    in order: 127.76.<index>.<n> and fd00:76:<index>::<n>."""
    out = []
    for n, item in enumerate(layout.split(), start=1):
        kind, family = item[0], int(item[1])
        address = f"127.76.{index}.{n}" if family == 4 else f"fd00:76:{index}::{n}"
        out.append((kind, address, family))
    return out


def name(index: int) -> str:
    return f"l{index}.{DOMAIN}"


def expected_reach_ms(order: list[tuple[str, str, int]], t_ms: float = SET_UP_MS) -> float | None:
    """When the first live address is reached by attempts in `order` with
    the families interleaved, each next one STEP_MS after the last started
    (or sooner, down to SHORTEST_STEP_MS, when the time left before the
    set-up's end, T at most, shared among the addresses not yet tried, is
    shorter), or at once after a refusal; None when no address is live."""
    if not order:
        return None
    first = order[0][2]
    ours = [a for a in order if a[2] == first]
    other = [a for a in order if a[2] != first]
    tried = []
    while ours or other:
        if ours:
            tried.append(ours.pop(0))
        if other:
            tried.append(other.pop(0))
    at = 0.0
    end = min(t_ms, SET_UP_MS)
    for i, (kind, _, _) in enumerate(tried):
        if kind == "L":
            return at
        share = (end - at) / (len(tried) - i)
        at += 0 if kind == "R" else min(STEP_MS, max(SHORTEST_STEP_MS, share))
    return None


# ---- the namespace --------------------------------------------------------------------------

def enter_namespace(args: list[str], layouts: list[str]) -> int:
    """Runs this script again (with `args`) in namespaces of its own; its
    exit status, or 0 after saying why none could be made."""
    why = None
    for tool in ("unshare", "ip", "mount"):
        if shutil.which(tool) is None:
            why = f"no {tool} here"
    if why is None and os.geteuid() != 0:
        why = "not root: no network namespace of our own"
    if why is not None:
        print(f"\nconnect layouts: skipped ({why})")
        return 0
    work = tempfile.mkdtemp(prefix="layouts-")
    six = [a for i, layout in enumerate(layouts) for k, a, f in addresses(i, layout) if f == 6]
    with open(os.path.join(work, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
        for i, layout in enumerate(layouts):
            for _, address, _ in addresses(i, layout):
                f.write(f"{address} {name(i)}\n")
    with open(os.path.join(work, "nsswitch.conf"), "w") as f:
        f.write("hosts: files\n")
    # Every address alike to the ordering of getaddrinfo: the hosts file's
    # order stands.
    with open(os.path.join(work, "gai.conf"), "w") as f:
        f.write("label ::/0 1\nprecedence ::/0 40\nscopev4 ::ffff:0.0.0.0/96 14\n")
    # An IPv4 address that is not a loopback one: without it, a lookup
    # that asks for the families configured here (AI_ADDRCONFIG, as
    # aiohttp's does) finds no IPv4 address at all.
    script = ("ip link set lo up && ip addr add 10.76.255.1/32 dev lo || exit 1\n"
              f"for a in {' '.join(six)}; do ip -6 addr add $a/128 dev lo nodad || exit 1; done\n"
              'mount --bind "$1/hosts" /etc/hosts || exit 1\n'
              'mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf || exit 1\n'
              '[ -e /etc/gai.conf ] && mount --bind "$1/gai.conf" /etc/gai.conf\n'
              'shift; exec "$@"\n')
    env = dict(os.environ, **{INSIDE: "1"})
    try:
        probe = subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            print(f"\nconnect layouts: skipped (no namespaces of our own: {probe.stderr.strip()})")
            return 0
        return subprocess.run(["unshare", "-m", "-n", "sh", "-c", script, "sh", work, sys.executable,
                               os.path.abspath(__file__), *args], env=env).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---- the servers ----------------------------------------------------------------------------

class Dropping:
    """A listener on (host, port) whose accept queue is full, IPv4 or IPv6."""

    def __init__(self, host: str, port: int) -> None:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.socket(family)
        self._sock.bind((host, port))
        self._sock.listen(0)
        self._fillers = []
        for _ in range(4):
            c = socket.socket(family)
            c.setblocking(False)
            c.connect_ex((host, port))
            self._fillers.append(c)
        time.sleep(0.05)


class Live:
    """Servers on the live addresses: plain HTTP on an event loop of its
    own, /midpoint answered at once; TLS in TLS_PROCESSES processes of
    their own (forked once every address listens: `start`), a thread per
    connection, each connection counted as it is accepted (a client that
    refuses the certificate never completes the handshake on the
    server's side)."""

    BODY = b'{"mid":"0.5"}'
    ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY))
    TLS_PROCESSES = 2

    def __init__(self, cert: str, key: str) -> None:
        self._cert = (cert, key)
        self._counted = multiprocessing.get_context("fork").Value("q", 0)
        self._tls_socks: list[socket.socket] = []
        self._procs: list = []
        self._loop = asyncio.new_event_loop()
        threading.Thread(target=self._loop.run_forever, daemon=True).start()

    @property
    def handshakes(self) -> int:
        return self._counted.value

    def listen(self, host: str, scheme: str) -> None:
        if scheme == "http":
            asyncio.run_coroutine_threadsafe(self._listen(host), self._loop).result(10)
            return
        sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        sock.bind((host, PORTS[scheme]))
        sock.listen(1024)
        self._tls_socks.append(sock)

    def start(self) -> None:
        ctx = multiprocessing.get_context("fork")
        for _ in range(self.TLS_PROCESSES if self._tls_socks else 0):
            p = ctx.Process(target=self._serve_tls_process, args=(os.getpid(),), daemon=True)
            p.start()
            self._procs.append(p)

    def stop(self) -> None:
        for p in self._procs:
            p.terminate()
            p.join(5)

    def _serve_tls_process(self, parent: int) -> None:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*self._cert)
        for sock in self._tls_socks:
            threading.Thread(target=self._accept, args=(sock, tls), daemon=True).start()
        while os.getppid() == parent:
            time.sleep(0.5)

    def _accept(self, sock: socket.socket, tls: ssl.SSLContext) -> None:
        while True:
            conn, _ = sock.accept()
            with self._counted.get_lock():
                self._counted.value += 1
            threading.Thread(target=self._serve_tls, args=(conn, tls), daemon=True).start()

    def _serve_tls(self, conn: socket.socket, tls: ssl.SSLContext) -> None:
        conn.settimeout(10)
        try:
            with tls.wrap_socket(conn, server_side=True) as s:
                while s.recv(65536):
                    s.sendall(self.ANSWER)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    async def _listen(self, host: str) -> None:
        live = self

        class Http(asyncio.Protocol):
            def connection_made(self, transport):
                self.transport, self.buf = transport, b""

            def data_received(self, data):
                self.buf += data
                while b"\r\n\r\n" in self.buf:
                    _, self.buf = self.buf.split(b"\r\n\r\n", 1)
                    self.transport.write(live.ANSWER)

        await self._loop.create_server(Http, host, PORTS["http"], backlog=1024)


def self_signed(where: str) -> tuple[str, str]:
    cert, key = os.path.join(where, "cert.pem"), os.path.join(where, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN=*.{DOMAIN}",
                    "-addext", f"subjectAltName=DNS:*.{DOMAIN}"], check=True, capture_output=True)
    return cert, key


# ---- one client's runs ----------------------------------------------------------------------

def child(who: str, module_path: str) -> None:
    """Runs the runs read from stdin (one JSON line each: url, way, T),
    printing each one's calls as a JSON line, then waiting for a line
    before the next."""
    if module_path:
        sys.path.insert(0, os.path.abspath(module_path))
    loop = asyncio.new_event_loop()
    if who == "veltrane":
        import _veltrane as v

        def make(url, way, t_ms):
            if way == "awaited":
                return v.ClobClient(base_url=url, timeout_ms=t_ms).markets().midpoint
            return v.ClobClientSync(base_url=url, timeout_ms=t_ms).markets().midpoint
    else:
        import aiohttp

    def text(e: BaseException) -> str:
        return f"{type(e).__name__}: {e}"[:200]

    for line in sys.stdin:
        url, way, t_ms, *probe = json.loads(line)
        if probe:
            print(json.dumps(probe_run(v, loop, url, way, t_ms, *probe)), flush=True)
            continue
        results: list = [None] * CALLS
        if who == "veltrane":
            calls = [make(url, way, t_ms) for _ in range(CALLS)]
            if way == "awaited":
                async def one(i):
                    start = time.monotonic()
                    try:
                        await calls[i]("t")
                        results[i] = ["ok", time.monotonic() - start]
                    except Exception as e:  # noqa: BLE001 - an outcome to count
                        results[i] = [text(e), time.monotonic() - start]

                async def run():
                    await asyncio.gather(*(one(i) for i in range(CALLS)))
                loop.run_until_complete(run())
            else:
                go = threading.Event()

                def blocking(i):
                    go.wait()
                    start = time.monotonic()
                    try:
                        calls[i]("t")
                        results[i] = ["ok", time.monotonic() - start]
                    except Exception as e:  # noqa: BLE001 - an outcome to count
                        results[i] = [text(e), time.monotonic() - start]
                threads = [threading.Thread(target=blocking, args=(i,)) for i in range(CALLS)]
                for t in threads:
                    t.start()
                go.set()
                for t in threads:
                    t.join()
        else:
            async def run():
                connector = aiohttp.TCPConnector(limit=0, use_dns_cache=False, force_close=True)
                async with aiohttp.ClientSession(connector=connector) as session:
                    async def one(i):
                        start = time.monotonic()
                        try:
                            async with session.get(f"{url}/midpoint", params={"token_id": "t"},
                                                   timeout=aiohttp.ClientTimeout(total=t_ms / 1000)) as r:
                                r.raise_for_status()
                                await r.read()
                            results[i] = ["ok", time.monotonic() - start]
                        except Exception as e:  # noqa: BLE001 - an outcome to count
                            results[i] = [text(e), time.monotonic() - start]
                    await asyncio.gather(*(one(i) for i in range(CALLS)))
            loop.run_until_complete(run())
        print(json.dumps(results), flush=True)


def probe_run(v, loop, url: str, way: str, t_ms: int, other_url: str, delay_ms: int) -> list:
    """One call to `url` and, started with it, another client's call that
    the server answers after `delay_ms`, tied to the same exchange thread:
    clients are tied to the exchange threads in turn as they are made, and
    the two are made two apart (of the process's two threads), a third
    between them. Their outcomes and seconds."""
    make = v.ClobClient if way == "awaited" else v.ClobClientSync
    probe = make(base_url=url, timeout_ms=t_ms).markets()
    make(base_url=other_url, timeout_ms=t_ms)
    other = make(base_url=other_url, timeout_ms=t_ms + 5000).markets()
    out: list = [None, None]

    def text(e):
        return f"{type(e).__name__}: {e}"[:200]

    if way == "awaited":
        async def one(i, call, token):
            start = time.monotonic()
            try:
                await call(token)
                out[i] = ["ok", time.monotonic() - start]
            except Exception as e:  # noqa: BLE001 - an outcome to count
                out[i] = [text(e), time.monotonic() - start]

        async def both():
            await asyncio.gather(one(0, probe.midpoint, "t"), one(1, other.midpoint, f"wait-{delay_ms}"))
        loop.run_until_complete(both())
    else:
        go = threading.Event()

        def one(i, call, token):
            go.wait()
            start = time.monotonic()
            try:
                call(token)
                out[i] = ["ok", time.monotonic() - start]
            except Exception as e:  # noqa: BLE001 - an outcome to count
                out[i] = [text(e), time.monotonic() - start]
        threads = [threading.Thread(target=one, args=(0, probe.midpoint, "t")),
                   threading.Thread(target=one, args=(1, other.midpoint, f"wait-{delay_ms}"))]
        for t in threads:
            t.start()
        go.set()
        for t in threads:
            t.join()
    return out


class Runner:
    """A child process of one client (and build), fed runs one by one."""

    def __init__(self, who: str, module_path: str) -> None:
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", who, module_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, url: str, way: str, t_ms: int, *probe) -> list | None:
        self.proc.stdin.write(json.dumps([url, way, t_ms, *probe]) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        return json.loads(line) if line else None

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# ---- the sweep ------------------------------------------------------------------------------

def answered(result: list, scheme: str, t_ms: int, who: str) -> bool:
    """A call answered: over HTTP with the answer, over HTTPS with the
    refusal of the live server's certificate, which comes only after its
    handshake, well before the time-out."""
    outcome, seconds = result
    if scheme == "http":
        return outcome == "ok"
    if seconds * 1000 > t_ms - 10:
        return False
    if who == "veltrane":
        return outcome.startswith("NetworkError")
    return "Certificate" in outcome or "CERTIFICATE" in outcome


def median(values: list) -> float | None:
    s = sorted(values)
    if not s:
        return None
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def inside(args: argparse.Namespace) -> None:
    layouts = args.layout_list
    builds = args.module_path or [""]
    clients = ([("veltrane", b) for b in builds] if args.only != "peers" else []) \
        + ([("aiohttp", "")] if args.only != "veltrane" else [])
    rng = random.Random(args.seed)
    if args.times == "none":
        sweep = []
    elif args.times:
        sweep = [int(x) for x in args.times.split(",")]
    elif args.sweep == "full":
        sweep = list(range(150, 1101)) + sorted(rng.randint(150, 3000) for _ in range(RANDOM_FULL))
    else:
        sweep = DEFAULT_TIMES + sorted(rng.randint(150, 3000) for _ in range(RANDOM_DEFAULT))

    work = tempfile.mkdtemp(prefix="layouts-tls-")
    live = Live(*self_signed(work))
    held = []
    orders = {}
    for i, layout in enumerate(layouts):
        plan = addresses(i, layout)
        for kind, address, _ in plan:
            for scheme in args.schemes:
                if kind == "D":
                    held.append(Dropping(address, PORTS[scheme]))
                elif kind == "L":
                    live.listen(address, scheme)
        found = [a[4][0] for a in socket.getaddrinfo(name(i), 80, type=socket.SOCK_STREAM)]
        by_address = {a: (k, a, f) for k, a, f in plan}
        orders[layout] = [by_address[a] for a in found if a in by_address]
    live.start()

    print(f"\nConnect layouts: {CALLS} calls at once per run, each on a client of its own; expected ="
          f" calls whose live address is reached by {STEP_MS} ms steps (families interleaved, a refusal"
          f" moving on at once; a step shorter, down to {SHORTEST_STEP_MS} ms, where T shared among the"
          f" addresses left is) {args.exchange_ms} ms before T; ms = median time of the answers (all / those"
          f" expected / at T = 1,000 ms, or the one T swept). T swept: {'every ms 150-1,100 + random' if args.sweep == 'full' and not args.times else ', '.join(map(str, sweep))}"
          f" (one layout at T={FIXED_T[LONG][0]:,} alone).")
    for layout in layouts:
        order = " ".join(f"{k}{f}" for k, _, f in orders[layout])
        reach = expected_reach_ms(orders[layout])
        note = "" if order == layout else "  (NOT the layout's order: expectations follow the lookup)"
        print(f"  {short(layout):<14} lookup order {short(order) if order == LONG else order:<14}"
              f" live reached at {reach:.0f} ms{note}")

    labels = {b: (b if b else "PYTHONPATH") for b in builds}
    width = max(16, *(len(f"veltrane {x}") for x in labels.values()))
    print(f"\n{'layout':<14} {'way':<8} {'scheme':<6} {'client':<{width}} {'answered':>13} {'early ok':>9}"
          f" {'ms':>7} {'exp ms':>7} {'@T ms':>7} {'hs chk':>7} {'s':>5}  missed at T (ms)")
    started = time.monotonic()
    for i, layout in enumerate(layouts):
        reach = expected_reach_ms(orders[layout])
        times = FIXED_T.get(layout, sweep) if sweep else []
        if not times:
            continue
        for way in args.ways:
            for scheme in args.schemes:
                url = f"{scheme}://{name(i)}:{PORTS[scheme]}"
                for who, build in clients:
                    if who == "aiohttp" and way == "blocking":
                        continue
                    t0 = time.monotonic()
                    runner = Runner(who, build)
                    got = exp = early = 0
                    all_ms, exp_ms, missed = [], [], []
                    texts: dict = {}
                    at_t = 1000 if 1000 in times else max(times)
                    at_ms: list = []
                    hs_made = hs_counted = 0
                    for t_ms in times:
                        before = live.handshakes
                        results = runner.run(url, way, t_ms)
                        time.sleep(0.02)
                        if results is None:
                            missed.append(f"{t_ms}:crash")
                            runner.close()
                            runner = Runner(who, build)
                            continue
                        reach_t = expected_reach_ms(orders[layout], t_ms)
                        due = reach_t is not None and reach_t + args.exchange_ms <= t_ms
                        ok = [answered(r, scheme, t_ms, who) for r in results]
                        for r, k in zip(results, ok):
                            if not k:
                                t = re.sub(r"[0-9a-f.:]*:\d{4}", "<addr>", r[0])
                                t = re.sub(r"\d+(\.\d+)? (ms|milliseconds|s)\b", "N \\2", t)
                                texts[t] = texts.get(t, 0) + 1
                        if scheme == "https":
                            hs_made += live.handshakes - before
                            hs_counted += sum(ok)
                        all_ms += [r[1] * 1000 for r, k in zip(results, ok) if k]
                        if t_ms == at_t:
                            at_ms += [r[1] * 1000 for r, k in zip(results, ok) if k]
                        if due:
                            exp += len(results)
                            got += sum(ok)
                            exp_ms += [r[1] * 1000 for r, k in zip(results, ok) if k]
                            if not all(ok):
                                missed.append(f"{t_ms}({len(results) - sum(ok)})")
                        else:
                            early += sum(ok)
                    runner.close()
                    name_ = f"veltrane {labels[build]}" if who == "veltrane" else "aiohttp"
                    m_all, m_exp, m_at = median(all_ms), median(exp_ms), median(at_ms)
                    hs = f"{hs_made - hs_counted:+d}" if scheme == "https" else "-"
                    shown = " ".join(missed[:8]) + (f" ... ({len(missed)} T)" if len(missed) > 8 else "")
                    print(f"{short(layout):<14} {way:<8} {scheme:<6} {name_:<{width}} {got:>6,}/{exp:<6,}"
                          f" {early:>9,} {m_all if m_all is not None else float('nan'):>7.0f}"
                          f" {m_exp if m_exp is not None else float('nan'):>7.0f}"
                          f" {m_at if m_at is not None else float('nan'):>7.0f} {hs:>7}"
                          f" {time.monotonic() - t0:>5.0f}  {shown}", flush=True)
                    for t, n in sorted(texts.items(), key=lambda kv: -kv[1])[:3]:
                        print(f"{'':<14} {'':<8} {'':<6} {'':<{width}} {n:>6,} x {t}")
    if sweep:
        print(f"\n(hs chk: TLS handshakes the live server made less the calls counted as answered over HTTPS;"
              f" 0 where every handshake is an answer.) {time.monotonic() - started:.0f} s in all;"
              f" load {os.getloadavg()[0]:.1f}.")
    if args.probe_runs:
        probe(args, layouts.index("D4 L4"), [b for w, b in clients if w == "veltrane"], labels, width)
    live.stop()
    shutil.rmtree(work, ignore_errors=True)


def probe(args: argparse.Namespace, index: int, builds: list[str], labels: dict, width: int) -> None:
    """A call to D4 L4 beside another client's call on the same exchange
    thread whose answer comes after each delay: the calls lost."""
    from fakes.counting import CountingServer

    other = CountingServer()
    url = f"http://{name(index)}:{PORTS['http']}"
    delays = [int(x) for x in args.probe_delays.split(",")]
    print(f"\nProbe: a call to D4 L4 (T={args.probe_t:,} ms) and, started with it, another client's call on"
          f" the same exchange thread, answered after a delay; {args.probe_runs} runs each, builds alternating"
          f" run by run. lost = the D4 L4 call did not answer; ms = medians of its answers and of the other's.")
    print(f"{'way':<8} {'delay':>6} {'client':<{width}} {'lost':>9} {'ms':>6} {'other ms':>8}  outcomes of the lost")
    started = time.monotonic()
    for way in args.ways:
        for delay in delays:
            runners = {b: Runner("veltrane", b) for b in builds}
            got: dict = {b: [] for b in builds}
            for _ in range(args.probe_runs):
                for b in builds:
                    out = runners[b].run(url, way, args.probe_t, other.url, delay)
                    got[b].append(out if out is not None else [["crash", None], ["crash", None]])
                    if out is None:
                        runners[b].close()
                        runners[b] = Runner("veltrane", b)
            for b in builds:
                runners[b].close()
                runs = got[b]
                lost = [p for p, _ in runs if p[0] != "ok"]
                texts: dict = {}
                for p in lost:
                    t = re.sub(r"[0-9a-f.:]*:\d{4}", "<addr>", p[0])
                    texts[t] = texts.get(t, 0) + 1
                ms = median([p[1] * 1000 for p, _ in runs if p[0] == "ok"])
                oms = median([o[1] * 1000 for _, o in runs if o[0] == "ok"])
                shown = "; ".join(f"{n} x {t}" for t, n in texts.items())
                print(f"{way:<8} {delay:>6} {'veltrane ' + labels[b]:<{width}} {len(lost):>4}/{len(runs):<4}"
                      f" {ms if ms is not None else float('nan'):>6.0f} {oms if oms is not None else float('nan'):>8.0f}"
                      f"  {shown}", flush=True)
    print(f"({time.monotonic() - started:.0f} s; load {os.getloadavg()[0]:.1f})")
    other.stop()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module-path", action="append", default=[],
                    help="a directory holding a built _veltrane (repeatable: builds alternate)")
    ap.add_argument("--sweep", choices=("default", "full"), default="default")
    ap.add_argument("--times", default="", help="T values in ms, comma separated (instead of a sweep)")
    ap.add_argument("--layouts", default="", help="layouts separated by ';' (default: all)")
    ap.add_argument("--ways", default="awaited,blocking")
    ap.add_argument("--schemes", default="http,https")
    ap.add_argument("--only", choices=("veltrane", "peers"), default=None)
    ap.add_argument("--seed", type=int, default=76)
    ap.add_argument("--exchange-ms", type=int, default=EXCHANGE_MS,
                    help="the time an exchange is given once connected, for what is expected")
    ap.add_argument("--probe-runs", type=int, default=10, help="runs of the probe per way and delay (0: none)")
    ap.add_argument("--probe-delays", default="243,244,245,743,744,745",
                    help="the other call's answer delays, ms")
    ap.add_argument("--probe-t", type=int, default=1500, help="the probe call's time-out, ms")
    args = ap.parse_args(sys.argv[1:])
    args.layout_list = [" ".join(x.split()) for x in args.layouts.split(";") if x.strip()] or list(LAYOUTS)
    if args.probe_runs and "D4 L4" not in args.layout_list:
        args.layout_list.append("D4 L4")
    if args.only == "peers":
        args.probe_runs = 0
    args.ways = args.ways.split(",")
    args.schemes = args.schemes.split(",")
    if os.environ.get(INSIDE) != "1":
        sys.exit(enter_namespace(sys.argv[1:], args.layout_list))
    inside(args)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3])
    else:
        main()
