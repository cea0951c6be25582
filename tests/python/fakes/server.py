"""A scripted HTTP service on 127.0.0.1.

Each test scripts the answers of the paths it calls (status, body, headers,
delay, dropped connection, body broken off) and reads back the requests
that arrived. The server runs its own event loop on a background thread, so
blocking and asyncio tests use it alike.
"""
from __future__ import annotations

import asyncio
import json
import socket
import threading
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import parse_qsl

from aiohttp import web


@dataclass
class Reply:
    status: int = 200
    body: Any = b""          # bytes, str, or anything json.dumps takes
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0       # seconds before the answer is sent
    drop: bool = False       # close the connection without answering
    cut: bool = False        # send the head and half the body, then close the connection
    pieces: tuple[int, ...] = ()  # offsets where the body is split, a pause between pieces

    def payload(self) -> bytes:
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body, separators=(",", ":")).encode()


@dataclass
class Received:
    method: str
    path: str
    raw_query: str
    query: list[tuple[str, str]]
    headers: dict[str, str]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


Handler = Callable[[Received], Reply]


class FakeService:
    """One loopback HTTP server with per-path scripts and a request log."""

    def __init__(self) -> None:
        self.log: list[Received] = []
        self._scripts: dict[tuple[str, str], list[Reply] | Handler] = {}
        self._defaults: dict[tuple[str, str], Reply | Handler] = {}
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._runner: web.AppRunner | None = None
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True,
                                        name="fake-service")
        self.port = 0

    # -- life -------------------------------------------------------------
    def start(self) -> "FakeService":
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)
        return self

    async def _start(self) -> None:
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        site = web.SockSite(self._runner, sock, backlog=1024)
        await site.start()

    def stop(self) -> None:
        if self._runner is not None:
            asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(10)
            self._runner = None
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # -- scripting --------------------------------------------------------
    def script(self, path: str, *replies: Reply | Handler, method: str = "GET") -> None:
        """Answers for `path`, used in order; the last one repeats.

        A callable instead of replies computes each answer from the request.
        """
        with self._lock:
            if len(replies) == 1 and callable(replies[0]):
                self._scripts[(method, path)] = replies[0]
            else:
                self._scripts[(method, path)] = list(replies)

    def default(self, path: str, reply: Reply | Handler, method: str = "GET") -> None:
        """An answer kept across `reset`, for the bundled demo data."""
        with self._lock:
            self._defaults[(method, path)] = reply

    def reset(self) -> None:
        with self._lock:
            self._scripts.clear()
            self.log.clear()

    def requests(self, path: str | None = None) -> list[Received]:
        with self._lock:
            return [r for r in self.log if path is None or r.path == path]

    # -- serving ----------------------------------------------------------
    def _next(self, rec: Received) -> Reply:
        key = (rec.method, rec.path)
        with self._lock:
            self.log.append(rec)
            script = self._scripts.get(key)
            if script is None:
                fallback = self._defaults.get(key)
                if fallback is None:
                    return Reply(404, {"error": f"no script for {rec.method} {rec.path}"})
                return fallback(rec) if callable(fallback) else fallback
            if callable(script):
                return script(rec)
            return script.pop(0) if len(script) > 1 else script[0]

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        raw_query = request.rel_url.raw_query_string
        rec = Received(
            method=request.method,
            path=request.rel_url.raw_path,
            raw_query=raw_query,
            query=parse_qsl(raw_query, keep_blank_values=True),
            headers={k: v for k, v in request.headers.items()},
            body=body,
        )
        reply = self._next(rec)
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.drop:
            transport = request.transport
            if transport is not None:
                transport.abort()
            raise asyncio.CancelledError
        headers = {"Content-Type": "application/json"}
        headers.update(reply.headers)
        if reply.cut:
            payload = reply.payload()
            response = web.StreamResponse(status=reply.status, headers=headers)
            response.content_length = len(payload)
            await response.prepare(request)
            await response.write(payload[:len(payload) // 2])
            transport = request.transport
            if transport is not None:
                transport.close()  # after the bytes already written
            raise asyncio.CancelledError
        if reply.pieces:
            payload = reply.payload()
            response = web.StreamResponse(status=reply.status, headers=headers)
            response.content_length = len(payload)
            await response.prepare(request)
            cuts = [0, *reply.pieces, len(payload)]
            for start, end in zip(cuts, cuts[1:]):
                await response.write(payload[start:end])
                await asyncio.sleep(0.02)  # each piece reaches the client on its own
            await response.write_eof()
            return response
        return web.Response(status=reply.status, body=reply.payload(), headers=headers)
