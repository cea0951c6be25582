"""A raw HTTP/1.1 server on 127.0.0.1 that does what well-behaved servers do
not: answers late, drops the connection mid-exchange, sends bytes on an idle
keep-alive connection, cuts an answer short. Every answer of `RawServer`
names the request it answers (the value of its `token_id`), so a test can
tell whose answer a call received, and the server counts the connections a
client dropped while it waited."""
from __future__ import annotations

import re
import socket
import threading
import time


class Listener:
    """A socket on 127.0.0.1 (or `host`) whose connections are each served
    on a thread of their own by `_serve(conn)`."""

    def __init__(self, scheme: str = "http", backlog: int = 1024, host: str = "127.0.0.1") -> None:
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(backlog)
        self.port = self._sock.getsockname()[1]
        self.url = f"{scheme}://{host}:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self) -> None:
        self._sock.close()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        raise NotImplementedError


def read_head(conn: socket.socket, buf: bytes = b"") -> tuple[bytes, bytes] | None:
    """Receives from `conn` until `buf` (what came before) and the bytes
    received hold a whole request head. Returns the head, without the blank
    line that ends it, and the bytes after it; None when the client closed
    the connection first."""
    buf = bytes(buf)
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head, rest


class RawServer(Listener):
    def __init__(self, mode: str = "answer", delay: float = 0.0, idle: str | None = None) -> None:
        """mode: "answer" (200), "fail" (500) or "close" (no answer);
        delay: seconds before answering; idle: None, "stray" (a second,
        unasked answer shortly after the first) or "408" (a 408 and a close
        after the first answer)."""
        self.mode, self.delay, self.idle = mode, delay, idle
        self.dropped = 0
        self.requests = 0
        self._lock = threading.Lock()
        super().__init__()

    def _serve(self, conn: socket.socket) -> None:
        try:
            self._exchange(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def _wait(self, conn: socket.socket, buf: bytearray) -> bool:
        """Waits out the delay; False when the client went away meanwhile."""
        end = time.monotonic() + self.delay
        conn.settimeout(0.005)
        try:
            while time.monotonic() < end:
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    return False
                buf += data
        finally:
            conn.settimeout(None)
        return True

    def _exchange(self, conn: socket.socket) -> None:
        buf = bytearray()
        answered = 0
        while True:
            got = read_head(conn, buf)
            if got is None:
                return
            head, rest = got
            buf = bytearray(rest)
            with self._lock:
                self.requests += 1
            token = head.split(b" ")[1].partition(b"token_id=")[2]
            if not self._wait(conn, buf):
                with self._lock:
                    self.dropped += 1
                return
            if self.mode == "close":
                return
            status = b"500 Internal Server Error" if self.mode == "fail" else b"200 OK"
            conn.sendall(_answer(status, b'{"mid":"%s"}' % token))
            answered += 1
            if answered == 1 and self.idle:
                time.sleep(0.05)
                if self.idle == "stray":
                    conn.sendall(_answer(b"200 OK", b'{"mid":"stray"}'))
                else:
                    conn.sendall(b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
                                 b"Content-Length: 0\r\n\r\n")
                    return


def _answer(status: bytes, body: bytes) -> bytes:
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


class CuttingServer(Listener):
    """Sends the first N bytes of an answer and closes the connection: a
    request whose target holds "cut-NAME-N" gets `answers[NAME]` cut after N
    bytes (all of it when N is its length). Counts the requests."""

    _CUT = re.compile(rb"cut-(\w+)-(\d+)")

    def __init__(self, answers: dict[str, bytes]) -> None:
        self.answers = answers
        self.requests = 0
        self._lock = threading.Lock()
        super().__init__()

    def _serve(self, conn: socket.socket) -> None:
        try:
            got = read_head(conn)
            if got is None:
                return
            with self._lock:
                self.requests += 1
            name, n = self._CUT.search(got[0].split(b" ")[1]).groups()
            conn.sendall(self.answers[name.decode()][:int(n)])
        except OSError:
            pass
        finally:
            conn.close()
