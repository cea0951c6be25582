"""Pieces shared by the tests that run programs in processes of their own,
and by the benches that do the same."""
from __future__ import annotations

import functools
import heapq
import ipaddress
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
from typing import NamedTuple

# Program text: `loop(client)` makes blocking calls for ever, each through
# the client object that `client()` gives, whatever the calls raise; a
# daemon thread runs it until the process exits.
CALL_LOOP = textwrap.dedent("""
    def loop(client):
        while True:
            c = client()
            try:
                c.markets().midpoint("1")
            except Exception:
                pass
""")

# CPython 3.12 and later warn when os.fork() is called while other threads
# run, as they do in any program that has used the module (it keeps threads
# of its own): a DeprecationWarning, shown for code run as __main__, on its
# location's line and then, when the source is at hand, the line that forked.
FORK_WARNING = re.compile(
    r"^[^\n]+:\d+: DeprecationWarning: This process \(pid=\d+\) is multi-threaded, "
    r"use of fork\(\) may lead to deadlocks in the child\.\n(?:  [^\n]*fork\([^\n]*\n)?",
    re.MULTILINE)


def stderr_but_fork_warning(stderr: str) -> str:
    """What a program that forks printed on standard error, but CPython's
    warning about forking a multi-threaded process, where the interpreter
    gives it (3.12 and later; an older one prints nothing of the kind)."""
    if sys.version_info < (3, 12):
        return stderr
    return FORK_WARNING.sub("", stderr)


def fill_table(held: list[int]) -> list[int]:
    """Opens /dev/null into `held` until the descriptor table is full ("Too
    many open files"); returns `held`."""
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    return held


class WakeUp(NamedTuple):
    """The descriptors a new multi handle of the linked libcurl takes for
    its wake-up, by kind: a pair of sockets (7.88), one eventfd (8.14)."""
    sockets: int
    others: int

    @property
    def total(self) -> int:
        return self.sockets + self.others


WAKE_UP_PROGRAM = textwrap.dedent("""
    import ctypes, json, os
    import _veltrane  # loads the libcurl it links, and initialises it
    with open("/proc/self/maps") as maps:
        curl = ctypes.CDLL(next(line.split()[-1] for line in maps if "/libcurl" in line))
    curl.curl_multi_init.restype = ctypes.c_void_p
    curl.curl_multi_cleanup.argtypes = [ctypes.c_void_p]

    def table():
        out = {}
        for fd in os.listdir("/proc/self/fd"):
            try:
                out[fd] = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:  # the listing's own, closed by now
                pass
        return out

    before = table()
    multi = curl.curl_multi_init()
    taken = [link for fd, link in table().items() if before.get(fd) != link]
    curl.curl_multi_cleanup(multi)
    print(json.dumps(taken))
""")


@functools.cache
def multi_wake_up() -> WakeUp:
    """What a multi handle of the linked libcurl takes for its wake-up,
    counted once in a process of its own (this one's table changes under
    the servers' threads)."""
    proc = subprocess.run([sys.executable, "-c", WAKE_UP_PROGRAM], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    taken = json.loads(proc.stdout)
    sockets = sum(link.startswith("socket:") for link in taken)
    wake_up = WakeUp(sockets, len(taken) - sockets)
    assert wake_up.total >= 1, f"a multi handle of this libcurl takes no descriptor for its wake-up: {taken}"
    return wake_up


def own_name() -> tuple[str, str] | None:
    """This machine's own name and the one loopback IPv4 address it names
    here, or None where it names no such address. (Not "localhost": libcurl
    answers that name itself, without a lookup.)"""
    name = socket.gethostname()
    if name.lower() == "localhost" or name.lower().endswith(".localhost"):
        return None
    try:
        found = {a[4][0] for a in socket.getaddrinfo(name, 80, proto=socket.IPPROTO_TCP)}
    except OSError:
        return None
    if len(found) != 1:
        return None
    address = ipaddress.ip_address(found.pop())
    if address.version != 4 or not address.is_loopback:
        return None
    return name, str(address)


class Dropping:
    """A listener on `host` whose accept queue is full, and the connections
    that fill it."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        self._sock = socket.socket()
        try:
            self._sock.bind((host, port))
        except OSError:
            self._sock.close()
            raise
        self._sock.listen(0)
        self.port = self._sock.getsockname()[1]
        # A backlog of 0 queues one connection: once one is made, the
        # queue is full. The others only make sure of it.
        self._fillers = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex((host, self.port))
            self._fillers.append(c)
        made = select.select([], self._fillers, [], 10)[1]
        assert any(c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 for c in made), \
            "no connection filled the accept queue"

    def close(self) -> None:
        for c in self._fillers:
            c.close()
        self._sock.close()


def bind_over(files: dict[str, str]) -> list[str]:
    """The start of a command that runs a program (its argv follows) in a
    mount namespace of its own, each file of ours in `files` (path there ->
    ours) bound over that path there, so that the child alone sees it."""
    pairs = [p for there, ours in files.items() for p in (ours, there)]
    script = "".join(f'mount --bind "${i + 1}" "${i + 2}" && ' for i in range(0, len(pairs), 2))
    return ["unshare", "-m", "sh", "-c", script + f'shift {len(pairs)} && exec "$@"', "sh", *pairs]


def bind_over_refused(files: dict[str, str]) -> str | None:
    """Why no child can have `files` bound over its own (see bind_over)
    here; None where it can."""
    if shutil.which("unshare") is None:
        return "no unshare here to give a child files of its own"
    probe = subprocess.run(bind_over(files) + ["true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return f"no private {', '.join(files)} for a child (unshare -m, mount --bind): {probe.stderr.strip()}"
    return None


# The hosts line of /etc/nsswitch.conf that a child with a name server of
# ours is given: the hosts file, then DNS, and nothing else.
NSSWITCH = "hosts: files dns\n"

A, AAAA = 1, 28
_TYPES = {A: "A", AAAA: "AAAA"}


class NameServer:
    """A stand-in name server on UDP port 53 of the first loopback address
    from 127.0.0.153 on that nobody else serves, for a child given a
    resolv.conf that names it alone (`resolv_conf`).

    With `answers` (name -> IPv4 address) it answers every query after
    `delay` seconds: a name of `answers` with its address for A and with no
    address (NOERROR) for any other type, every other name as one that does
    not exist. With `answers=None` it never answers. Either way it counts
    the queries by name and type (`count`), and `resolv_conf` gives up on
    a query after `timeout` seconds, asked once."""

    def __init__(self, answers: dict[str, str] | None, delay: float = 0.0) -> None:
        self._answers = None if answers is None else {k.lower(): v for k, v in answers.items()}
        self._delay = delay
        self._queries: dict[tuple[str, str], int] = {}
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for last in range(153, 200):
            try:
                self._sock.bind((f"127.0.0.{last}", 53))
                break
            except OSError as e:
                error = e
        else:
            self._sock.close()
            raise OSError(f"no loopback address from 127.0.0.153 has UDP port 53 free: {error}")
        self.address = self._sock.getsockname()[0]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def resolv_conf(self, timeout: int = 5) -> str:
        return f"nameserver {self.address}\noptions ndots:1 timeout:{timeout} attempts:1\n"

    def count(self, name: str, kind: str) -> int:
        with self._lock:
            return self._queries.get((name.lower(), kind), 0)

    def queries(self) -> dict[str, int]:
        with self._lock:
            return {f"{name} {kind}": n for (name, kind), n in sorted(self._queries.items())}

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._sock.close()

    def _serve(self) -> None:
        due: list = []  # (when, order, answer, to)
        order = 0
        while not self._stop.is_set():
            wait = 0.1 if not due else max(0.0, min(0.1, due[0][0] - time.monotonic()))
            if select.select([self._sock], [], [], wait)[0]:
                packet, sender = self._sock.recvfrom(4096)
                answer = self._take(packet)
                if answer is not None:
                    heapq.heappush(due, (time.monotonic() + self._delay, order, answer, sender))
                    order += 1
            while due and due[0][0] <= time.monotonic():
                _, _, answer, to = heapq.heappop(due)
                self._sock.sendto(answer, to)

    def _take(self, packet: bytes) -> bytes | None:
        """Counts the query; its answer, if one is to be sent."""
        try:
            ident, flags, questions = struct.unpack("!HHH", packet[:6])
            labels, at = [], 12
            while packet[at]:
                labels.append(packet[at + 1:at + 1 + packet[at]].decode("ascii"))
                at += 1 + packet[at]
            kind, klass = struct.unpack("!HH", packet[at + 1:at + 5])
        except (struct.error, IndexError, UnicodeDecodeError):
            return None
        name = ".".join(labels).lower()
        with self._lock:
            key = (name, _TYPES.get(kind, str(kind)))
            self._queries[key] = self._queries.get(key, 0) + 1
        if self._answers is None or questions != 1:
            return None
        address = self._answers.get(name)
        records = []
        if address is not None and kind == A and klass == 1:
            records.append(b"\xc0\x0c" + struct.pack("!HHIH", A, 1, 60, 4) + socket.inet_aton(address))
        # A response, recursion as asked and available; no such name (3)
        # where the name is not ours.
        reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | (0 if address is not None else 3)
        head = struct.pack("!HHHHHH", ident, reply_flags, 1, len(records), 0, 0)
        return head + packet[12:at + 5] + b"".join(records)


def build_shim(tmp_path_factory, name: str, *libs: str) -> str:
    """tests/python/shims/NAME.c built as a library to preload, in a
    folder of the session's; the test is skipped where no C compiler is."""
    import pytest
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shims", name + ".c")
    built = str(tmp_path_factory.mktemp("shim") / (name + ".so"))
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        pytest.skip(f"no C compiler to build {name}.c with")
    subprocess.run([compiler, "-O1", "-shared", "-fPIC", "-o", built, source, *libs], check=True)
    return built
