"""Small loopback proxies of each kind a client may be told to use, and a
target that says how it was reached.

`Proxy(kind)` listens on 127.0.0.1 and speaks one of:

- "http": a forward proxy. A request in absolute form (`GET http://h:p/x`)
  is answered by the proxy itself, `{"mid":"proxy"}`, so that a call shows
  it went this way without any name of the target being looked up; a
  CONNECT is tunnelled to the target.
- "https": the same behind TLS, with a certificate of its own (which the
  module's roots do not hold: the call ends once the handshake is made).
- "socks4", "socks5": the target's address comes in the handshake (a
  SOCKS4a or SOCKS5 client may send its name instead); either way the
  connection is tunnelled to it, a name going to `names[name]` (or to
  127.0.0.1).

Each use is logged in `uses` as (kind, what the client asked for: the
request line's target, or the SOCKS destination as "host:port" with the
form it came in: "ip4", "ip6", "name").

`Target(...)` is a plain HTTP/1.1 server on 127.0.0.1 and ::1 (one port on
both, where ::1 exists) that answers every request `{"mid":"direct"}`:
through a tunnel or straight from the client, the client reached it."""
from __future__ import annotations

import socket
import ssl
import struct
import threading

from .raw import read_head


def _relay(a: socket.socket, b: socket.socket) -> None:
    """Copies bytes both ways until either side closes."""
    def pump(src: socket.socket, dst: socket.socket) -> None:
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(10)


def _recv_exact(conn: socket.socket, n: int) -> bytes:
    buf = b""
    while len(buf) < n:
        data = conn.recv(n - len(buf))
        if not data:
            raise OSError("closed")
        buf += data
    return buf


def _recv_until_nul(conn: socket.socket) -> bytes:
    buf = b""
    while not buf.endswith(b"\0"):
        buf += _recv_exact(conn, 1)
    return buf[:-1]


def _answer(body: bytes) -> bytes:
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


class _Server:
    """Sockets each served on a thread of their own by `_serve(conn)`."""

    def __init__(self, hosts: list[tuple[int, str]]) -> None:
        self._socks: list[socket.socket] = []
        port = 0
        for family, host in hosts:
            s = socket.socket(family)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                s.bind((host, port))
            except OSError:
                s.close()
                if not self._socks:
                    raise
                continue  # no ::1 here, or its port is taken: IPv4 alone
            s.listen(64)
            port = s.getsockname()[1]
            self._socks.append(s)
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()
        self.port = port

    def stop(self) -> None:
        for s in self._socks:
            s.close()

    def _accept(self, sock: socket.socket) -> None:
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self._guarded, args=(conn,), daemon=True).start()

    def _guarded(self, conn: socket.socket) -> None:
        conn.settimeout(10)
        try:
            self._serve(conn)
        except (OSError, ssl.SSLError, struct.error, ValueError, IndexError):
            pass
        finally:
            conn.close()

    def _serve(self, conn: socket.socket) -> None:
        raise NotImplementedError


class Target(_Server):
    def __init__(self) -> None:
        super().__init__([(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")])
        self.requests = 0

    def _serve(self, conn: socket.socket) -> None:
        buf = b""
        while (got := read_head(conn, buf)) is not None:
            self.requests += 1
            buf = got[1]
            conn.sendall(_answer(b'{"mid":"direct"}').replace(b"Connection: close\r\n", b""))


class Proxy(_Server):
    def __init__(self, kind: str, cert: tuple[str, str] | None = None,
                 names: dict[str, str] | None = None) -> None:
        assert kind in ("http", "https", "socks4", "socks5"), kind
        self.kind = kind
        self.names = names or {}
        self.uses: list[tuple[str, str]] = []
        self.handshakes = 0
        self._lock = threading.Lock()
        self._tls = None
        if kind == "https":
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*cert)
        super().__init__([(socket.AF_INET, "127.0.0.1")])
        self.url = f"{kind}://127.0.0.1:{self.port}"

    def _log(self, what: str) -> None:
        with self._lock:
            self.uses.append((self.kind, what))

    def _upstream(self, host: str, port: int) -> socket.socket:
        try:
            return socket.create_connection((self.names.get(host, host), port), timeout=10)
        except OSError as e:
            self._log(f"no connection to {host}:{port}: {e}")  # the test shows why
            raise

    def _serve(self, conn: socket.socket) -> None:
        if self._tls is not None:
            with self._lock:
                self.handshakes += 1
            conn = self._tls.wrap_socket(conn, server_side=True)
        if self.kind in ("http", "https"):
            self._http(conn)
        elif self.kind == "socks4":
            self._socks4(conn)
        else:
            self._socks5(conn)

    def _http(self, conn: socket.socket) -> None:
        got = read_head(conn)
        if got is None:
            return
        head, rest = got
        method, target = head.split(b" ")[:2]
        self._log(f"{method.decode()} {target.decode()}")
        if method != b"CONNECT":
            conn.sendall(_answer(b'{"mid":"proxy"}'))
            return
        host, _, port = target.decode().rpartition(":")
        up = self._upstream(host.strip("[]"), int(port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            up.sendall(rest)
        _relay(conn, up)
        up.close()

    def _socks4(self, conn: socket.socket) -> None:
        version, command, port = struct.unpack("!BBH", _recv_exact(conn, 4))
        ip = _recv_exact(conn, 4)
        _recv_until_nul(conn)  # the user id
        if version != 4 or command != 1:
            return
        if ip[:3] == b"\0\0\0" and ip[3] != 0:  # 4a: the name follows
            host, form = _recv_until_nul(conn).decode(), "name"
        else:
            host, form = socket.inet_ntoa(ip), "ip4"
        self._log(f"{form} {host}:{port}")
        up = self._upstream(host, port)
        conn.sendall(b"\0\x5a" + b"\0" * 6)
        _relay(conn, up)
        up.close()

    def _socks5(self, conn: socket.socket) -> None:
        version, n = _recv_exact(conn, 2)
        methods = _recv_exact(conn, n)
        if version != 5 or 0 not in methods:
            conn.sendall(b"\x05\xff")
            return
        conn.sendall(b"\x05\x00")
        version, command, _, kind = _recv_exact(conn, 4)
        if kind == 1:
            host, form = socket.inet_ntoa(_recv_exact(conn, 4)), "ip4"
        elif kind == 4:
            host, form = socket.inet_ntop(socket.AF_INET6, _recv_exact(conn, 16)), "ip6"
        else:
            host, form = _recv_exact(conn, _recv_exact(conn, 1)[0]).decode(), "name"
        port = struct.unpack("!H", _recv_exact(conn, 2))[0]
        self._log(f"{form} {host}:{port}")
        if command != 1:
            return
        up = self._upstream(host, port)
        conn.sendall(b"\x05\x00\x00\x01" + b"\0" * 6)
        _relay(conn, up)
        up.close()
