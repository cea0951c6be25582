"""HTTPS peers are checked against the module's own roots alone: a loopback
TLS server whose certificate no root of that set signed is refused, even
when the environment names a bundle that trusts it, and no certificate file
of the system is opened."""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import textwrap
import urllib.request

import pytest

from fakes.raw import Listener

import _veltrane as v

SYSTEM_CA_PLACES = ("/etc/ssl/certs", "/etc/pki", "/usr/share/ca-certificates",
                    "/usr/lib/ssl/certs", "/usr/local/share/ca-certificates",
                    "/etc/ssl/cert.pem")


class TlsServer(Listener):
    """Answers every request with 200 "OK" over TLS, with a certificate of
    its own for 127.0.0.1, and counts the handshakes it was offered."""

    def __init__(self, cert: str, key: str) -> None:
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(cert, key)
        self.handshakes = 0
        super().__init__("https", backlog=64)

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(5)
        self.handshakes += 1
        try:
            with self._ctx.wrap_socket(conn, server_side=True) as tls:
                tls.recv(65536)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK")
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()


@pytest.fixture(scope="module")
def self_signed(tmp_path_factory):
    """A throwaway self-signed certificate for 127.0.0.1, its key, and a
    hashed directory holding it (the layout of a system's certificate dir)."""
    d = tmp_path_factory.mktemp("tls")
    cert, key = str(d / "cert.pem"), str(d / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    certdir = d / "certs"
    certdir.mkdir()
    digest = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-subject_hash"],
                            check=True, capture_output=True, text=True).stdout.strip()
    shutil.copy(cert, certdir / f"{digest}.0")
    return cert, key, str(certdir)


@pytest.fixture
def server(self_signed):
    s = TlsServer(*self_signed[:2])
    yield s
    s.stop()


def test_the_server_answers_a_client_that_trusts_its_certificate(server, self_signed):
    """The refusals below are about trust: the server itself works."""
    ctx = ssl.create_default_context(cafile=self_signed[0])
    with urllib.request.urlopen(server.url + "/", context=ctx, timeout=5) as r:
        assert r.read() == b"OK"


def test_a_certificate_under_no_built_in_root_is_refused_blocking(server):
    with pytest.raises(v.NetworkError) as e:
        v.GammaSync(base_url=server.url).health().ping()
    assert str(e.value).startswith("Network error: ")
    assert server.handshakes >= 1


async def test_a_certificate_under_no_built_in_root_is_refused_awaited(server):
    with pytest.raises(v.NetworkError) as e:
        await v.Gamma(base_url=server.url).health().ping()
    assert str(e.value).startswith("Network error: ")
    assert server.handshakes >= 1


def test_no_system_or_environment_certificate_file_is_read(server, self_signed):
    """The environment names files that trust the server, the way OpenSSL
    and curl look them up: the call is refused all the same, and (where
    strace can trace) no certificate file or directory is opened."""
    cert, _, certdir = self_signed
    env = dict(os.environ, SSL_CERT_FILE=cert, SSL_CERT_DIR=certdir, CURL_CA_BUNDLE=cert,
               REQUESTS_CA_BUNDLE=cert)
    for name in [n for n in env if n.lower().endswith("_proxy")]:
        del env[name]
    script = textwrap.dedent(f"""
        import _veltrane as v
        for client in (v.GammaSync(base_url={server.url!r}), v.DataApiSync(base_url={server.url!r})):
            try:
                client.health().ping()
            except v.NetworkError:
                continue
            raise SystemExit("accepted")
        print("refused")
    """)
    cmd = [sys.executable, "-c", script]
    trace = None
    strace = shutil.which("strace")
    if strace and subprocess.run([strace, "-o", os.devnull, "true"], capture_output=True).returncode == 0:
        trace = os.path.join(os.path.dirname(certdir), "trace.txt")
        cmd = [strace, "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace] + cmd
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "refused", out.stderr
    assert server.handshakes >= 2
    if trace is None:
        pytest.skip("strace cannot trace here: only the refusal was checked")
    with open(trace) as f:
        opened = [line.split('"')[1] for line in f if '"' in line]
    assert any("_veltrane" in path for path in opened)  # the trace did see the process
    places = SYSTEM_CA_PLACES + (cert, certdir)
    read = [p for p in opened if p.startswith(places)]
    assert read == []
