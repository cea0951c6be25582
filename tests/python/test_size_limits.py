"""What passes libcurl's size limits is a network error, not memory: a
server's header line of 100 KB or more, a request whose URL passes about
1 MB. (libcurl says out of memory for both; only an allocation that really
failed is MemoryError, see test_memory_pressure.py.)"""
from __future__ import annotations

import asyncio
import socket

import pytest

import _veltrane as v
from fakes.raw import Listener


class LongHeader(Listener):
    """Answers every request with a head holding one header line of
    `size` bytes."""

    def __init__(self, size: int) -> None:
        self.size = size
        super().__init__()

    def _serve(self, conn: socket.socket) -> None:
        try:
            buf = b""
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            line = b"X-Long: " + b"a" * (self.size - len(b"X-Long: \r\n")) + b"\r\n"
            body = b'{"mid":"0.5"}'
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + line +
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
        except OSError:
            pass
        finally:
            conn.close()


def call(kind: str, url: str, token: str):
    if kind == "blocking":
        return v.ClobClientSync(base_url=url).markets().midpoint(token)
    return asyncio.run(_awaited(url, token))


async def _awaited(url: str, token: str):
    return await v.ClobClient(base_url=url).markets().midpoint(token)


@pytest.mark.parametrize("kind", ["blocking", "awaited"])
@pytest.mark.parametrize("case", ["header line of 100 KB", "URL of 1.8 MB"])
def test_what_passes_a_size_limit_is_a_network_error_not_memory(kind, case):
    server = LongHeader(102_400 if case.startswith("header") else 100)
    try:
        # 600 KB of text that is percent-encoded three bytes to one.
        token = "t" if case.startswith("header") else "%" * 600_000
        with pytest.raises(v.NetworkError) as raised:
            call(kind, server.url, token)
        assert str(raised.value).startswith("Network error: error sending request for url ("), raised.value
        assert "Cannot allocate memory" not in str(raised.value)
        assert isinstance(raised.value, v.VeltraneError)
    finally:
        server.stop()


@pytest.mark.parametrize("kind", ["blocking", "awaited"])
def test_a_header_line_under_the_limit_is_read(kind):
    server = LongHeader(50_000)
    try:
        assert call(kind, server.url, "t").mid == "0.5"
    finally:
        server.stop()
