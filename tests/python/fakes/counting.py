"""A keep-alive HTTP/1.1 server on 127.0.0.1 that counts the connections it
accepted, for tests of how many connections the clients make and keep.

It runs an asyncio loop on a thread of its own, so blocking and awaited
callers use it alike, and it answers every path the clients' simplest calls
use: `/time` a clock, `/markets` and `/trades` an empty list, `/v2/status` a
status envelope, every other path `{"mid":"0.5"}`. One whose target holds
"wait-<ms>" is answered after that many milliseconds.

A request whose target holds "slow" is held until eight are waiting, then
all eight are answered: the calls of a burst are all in flight together,
however late each starts. (A client meters its calls: an order-book client
lets `/midpoint` calls through one every 7.4 ms, so eight made at once reach
the server over 52 ms or more.) Held requests that never make eight are
answered after 20 s. `together` lists how many each release answered.

It holds one descriptor per connection a client keeps: a test that makes
clients hold hundreds raises its own process's limit for it."""
from __future__ import annotations

import asyncio
import json
import re
import threading

from .data_v2_data import envelope, make_status

_WAIT = re.compile(rb"wait-(\d+)")


class CountingServer:
    GATE, GATE_WAIT = 8, 20.0

    def __init__(self, host: str = "127.0.0.1") -> None:
        self.made = 0  # connections accepted
        self.together: list[int] = []
        self._held: list = []
        self._timer = None
        self._bodies = {b"/time": b"1700000000", b"/markets": b"[]", b"/trades": b"[]",
                        b"/v2/status": json.dumps(envelope(make_status())).encode()}
        self._loop = asyncio.new_event_loop()
        self._server = self._loop.run_until_complete(
            self._loop.create_server(self._protocol, host, 0, backlog=4096))
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = f"http://{host}:{self.port}"
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._loop.call_soon_threadsafe(self._server.close)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
        if not self._thread.is_alive():
            self._loop.close()

    def _answer(self, target: bytes) -> tuple[bytes, float]:
        body = self._bodies.get(target.split(b"?", 1)[0], b'{"mid":"0.5"}')
        answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        wait = _WAIT.search(target)
        return answer, int(wait.group(1)) / 1000 if wait else 0.0

    def _hold(self, transport, answer: bytes) -> None:
        self._held.append((transport, answer))
        if len(self._held) == 1:
            self._timer = self._loop.call_later(self.GATE_WAIT, self._release)
        if len(self._held) == self.GATE:
            self._timer.cancel()
            self._release()

    def _release(self) -> None:
        self._timer = None
        self.together.append(len(self._held))
        for transport, answer in self._held:
            if not transport.is_closing():
                transport.write(answer)
        self._held = []

    def _protocol(self) -> asyncio.Protocol:
        server = self

        class Connection(asyncio.Protocol):
            def connection_made(self, transport):
                self.transport, self.buf = transport, b""
                server.made += 1

            def data_received(self, data):
                self.buf += data
                while b"\r\n\r\n" in self.buf:
                    head, self.buf = self.buf.split(b"\r\n\r\n", 1)
                    target = head.split(b" ", 2)[1]
                    answer, delay = server._answer(target)
                    if b"slow" in target:
                        server._hold(self.transport, answer)
                    elif delay:
                        server._loop.call_later(delay, self._send, answer)
                    else:
                        self.transport.write(answer)

            def _send(self, answer):
                if not self.transport.is_closing():
                    self.transport.write(answer)

        return Connection()
