"""A minimal keep-alive HTTP/1.1 server for benchmarks.

Serves pre-rendered answers by path (and cursor) so that the clients, not the server,
are what is measured. Several processes share one port (SO_REUSEPORT).
"""
from __future__ import annotations

import asyncio
import multiprocessing as mp
import os
import socket


def _response(body: bytes) -> bytes:
    head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


class _Proto(asyncio.Protocol):
    def __init__(self, routes: dict[bytes, bytes]) -> None:
        self.routes = routes
        self.buf = b""

    def connection_made(self, transport):
        self.t = transport

    def data_received(self, data: bytes) -> None:
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end]
            length = 0
            for line in head.split(b"\r\n")[1:]:
                if line[:15].lower() == b"content-length:":
                    length = int(line[15:])
            if len(self.buf) < end + 4 + length:
                return
            target = head.split(b" ", 2)[1]
            path = target.split(b"?", 1)[0]
            self.buf = self.buf[end + 4 + length:]
            # A paged route's answers are keyed "<path>#<cursor>" after the
            # first page's "<path>".
            key = path
            at = target.find(b"cursor=")
            if at >= 0:
                key = path + b"#" + target[at + 7:].split(b"&", 1)[0]
            self.t.write(self.routes.get(key) or self.routes[b"*"])


def _serve(sock: socket.socket, routes: dict[bytes, bytes], parent: int) -> None:
    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(lambda: _Proto(routes), sock=sock, backlog=2048)
        # Ends with the process that started it, even when that one is killed.
        while os.getppid() == parent:
            await asyncio.sleep(0.5)
        server.close()
    try:
        import uvloop  # type: ignore
        uvloop.install()
    except ImportError:
        pass
    asyncio.run(main())


class StaticServer:
    def __init__(self, answers: dict[str, bytes], processes: int = 2) -> None:
        self.routes = {k.encode(): _response(v) for k, v in answers.items()}
        self.routes[b"*"] = (b"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.procs = []
        ctx = mp.get_context("fork")
        for _ in range(processes):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            s.bind(("127.0.0.1", self.port))
            s.listen(2048)
            p = ctx.Process(target=_serve, args=(s, self.routes, os.getpid()), daemon=True)
            p.start()
            s.close()
            self.procs.append(p)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def stop(self) -> None:
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.join(5)


if __name__ == "__main__":
    srv = StaticServer({"/midpoint": b'{"mid":"0.5"}'}, processes=int(os.environ.get("N", "1")))
    print(srv.url)
    try:
        for p in srv.procs:
            p.join()
    except KeyboardInterrupt:
        srv.stop()
