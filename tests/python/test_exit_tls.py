"""Exit while threads are inside HTTPS calls, in harder shapes than
test_tls_process's: the interpreter's table of C-level exit callbacks
already full when the module is imported (the module then does all of its
exit steps from its `atexit` hook); handshakes whose key exchange takes
long (TLS 1.3 with ffdhe8192 only, set by the OpenSSL configuration of the
server and of the programs), so that threads are still inside one step
when the bounded wait at exit ends; and a handshake step held past that
bound for certain, on a thread of the module's or a caller's. Each shape
runs as several separate programs, since a fault shows in some runs only;
VELTRANE_PROCESS_RUNS asks for more of the first two."""
from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import pytest

from helpers import CALL_LOOP, build_shim
from test_tls_process import EXIT_PROGRAM, RUNS, run_many, tls  # noqa: F401 (a fixture)
from test_tls_roots import self_signed  # noqa: F401 (a fixture)

pytestmark = pytest.mark.timeout(600)


# Fills Python's table of C-level exit callbacks (32 places) with a C
# function that does nothing, before the module is imported.
FILL_EXIT_TABLE = textwrap.dedent("""
    import ctypes
    _noop = ctypes.cast(ctypes.CDLL(None).sched_yield, ctypes.c_void_p)
    _at_exit = ctypes.pythonapi.Py_AtExit
    _at_exit.argtypes = [ctypes.c_void_p]
    _filled = 0
    while _at_exit(_noop) == 0:
        _filled += 1
    assert _filled <= 32
""")


def test_exit_with_the_exit_table_full_is_clean(tls):  # noqa: F811
    """Eight daemon threads loop blocking HTTPS calls; main returns."""
    argvs = [[FILL_EXIT_TABLE + EXIT_PROGRAM, tls, ""] for _ in range(max(RUNS, 40))]
    failed = [(p.returncode, p.stderr[-1500:]) for p in run_many(argvs)
              if (p.returncode, p.stderr) != (0, "")]
    assert failed == [], f"{len(failed)} of {len(argvs)} runs: {failed[:3]}"


# A TLS server in a process of its own, whose OpenSSL configuration allows
# TLS 1.3 only, with ffdhe8192 as its only key exchange: each handshake
# costs the client a hundred milliseconds or more of CPU. Prints its URL.
# The programs that call it run under the same configuration: the groups a
# client offers by default differ with OpenSSL's version (3.0 offers
# ffdhe8192, 3.5 does not), and the module leaves them to the system's
# configuration.
SLOW_SERVER = textwrap.dedent("""
    import os, socket, ssl, sys, threading

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(256)
    print(f"https://127.0.0.1:{sock.getsockname()[1]}", flush=True)

    def serve(conn):
        conn.settimeout(10)
        try:
            with ctx.wrap_socket(conn, server_side=True) as s:
                s.recv(65536)
                s.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\nOK")
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    parent = os.getppid()
    def watch():
        # Ends with the process that started it.
        while os.getppid() == parent:
            threading.Event().wait(0.5)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
""")

SLOW_CONF = textwrap.dedent("""
    openssl_conf = slow_conf
    [slow_conf]
    ssl_conf = slow_ssl
    [slow_ssl]
    system_default = slow_tls
    [slow_tls]
    MinProtocol = TLSv1.3
    Groups = ffdhe8192
""")


@pytest.fixture(scope="module")
def slow_tls(self_signed, tmp_path_factory):  # noqa: F811
    """The slow server's URL, and the environment its clients run in."""
    conf = tmp_path_factory.mktemp("slow") / "openssl.cnf"
    conf.write_text(SLOW_CONF)
    env = dict(os.environ, OPENSSL_CONF=str(conf))
    server = subprocess.Popen([sys.executable, "-c", SLOW_SERVER, *self_signed[:2]],
                              stdout=subprocess.PIPE, text=True, env=env)
    url = server.stdout.readline().strip()
    # The server and a client of that configuration do what they say: an
    # 8192-bit finite-field key exchange (OpenSSL 3.0 names the server's key
    # "Server Temp Key", 3.5 "Peer Temp Key").
    probe = subprocess.run(["openssl", "s_client", "-connect", url.removeprefix("https://")],
                           input="", capture_output=True, text=True, timeout=30, env=env)
    assert re.search(r"^(Server|Peer) Temp Key: DH, 8192 bits$", probe.stdout, re.MULTILINE), \
        probe.stdout[-2000:]
    yield url, env
    server.kill()
    server.wait()


# `threads` daemon threads loop blocking HTTPS calls (a client each, so
# every call is a new handshake), and main returns after 0.7 s. With
# `first` set to "asyncio", asyncio (and with it the interpreter's ssl
# module) is imported before the module: where both use the system's
# OpenSSL, it is then already initialised, with its clean-up at exit.
SLOW_EXIT_PROGRAM = textwrap.dedent("""
    import sys, threading, time
    url, threads, first = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if first == "asyncio":
        import asyncio
    import _veltrane as v
""") + CALL_LOOP + textwrap.dedent("""
    def own_client():
        c = v.ClobClientSync(base_url=url, timeout_ms=10000)
        loop(lambda: c)

    for _ in range(threads):
        threading.Thread(target=own_client, daemon=True).start()
    time.sleep(0.7)
""")


@pytest.mark.parametrize("first", ["module", "asyncio"])
@pytest.mark.parametrize("threads", [16, 32])
def test_exit_with_daemon_threads_inside_slow_handshakes_is_clean(slow_tls, threads, first):
    url, env = slow_tls
    argvs = [[SLOW_EXIT_PROGRAM, url, str(threads), first] for _ in range(max(RUNS // 4, 6))]
    failed = [(p.returncode, p.stderr[-1500:]) for p in run_many(argvs, env=env)
              if (p.returncode, p.stderr) != (0, "")]
    assert failed == [], f"{len(failed)} of {len(argvs)} runs: {failed[:3]}"


# A handshake step held past the exit's bound on our threads (an awaited
# call's step runs on an exchange thread) or past the caller gate's (a
# blocking call's, on its daemon thread), by a preloaded SSL_connect
# (shims/held_handshake.c) that lets it go on only once every exit handler
# registered after the program started has run: the TLS library's own
# clean-up among them, when the interpreter's ssl module initialised the
# library before the module did (`first` "ssl": a context made, since
# importing the ssl module initialises nothing on Python 3.13). The main thread
# leaves as soon as the step is held, with the status asked for, after a
# line written through C's buffered stdout. Optionally (the fifth and sixth
# arguments), another thread then holds a C stream's lock for good (blocked
# in a read of stdin, a pipe nothing is written to; or holding a log file's
# lock), and a library with exit handlers of its own is loaded before
# anything else. (Not stdout's or stderr's lock: the interpreter's own exit
# flushes both, waiting for their locks, whatever the module does.)
HELD_STEP_PROGRAM = textwrap.dedent("""
    import ctypes, sys, threading, time
    url, kind, first, status = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    holder, library = (sys.argv[5:7] + ["", ""])[:2]
    if library:
        ctypes.CDLL(library)
    if first == "ssl":
        import ssl
        ssl.create_default_context()
    else:
        # Nothing has used OpenSSL yet: the module initialises it.
        assert not {"_ssl", "_hashlib"} & set(sys.modules)
    import _veltrane as v
    import asyncio

    libc = ctypes.CDLL(None)

    def wait_held():
        deadline = time.monotonic() + 30
        while not libc.handshake_held():
            if time.monotonic() > deadline:
                sys.exit("the handshake was never held")
            time.sleep(0.005)

    def hold_stream(which):
        for f in (libc.ftrylockfile, libc.funlockfile, libc.flockfile):
            f.argtypes = [ctypes.c_void_p]
        libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        if which == "stdin":
            stream = ctypes.c_void_p.in_dll(libc, "stdin").value
            libc.fgets.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
            hold = lambda: libc.fgets(ctypes.create_string_buffer(64), 64, stream)
        else:
            libc.fopen.restype = ctypes.c_void_p
            libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
            stream = libc.fopen(b"/dev/null", b"w")
            libc.fputs(b"a log line\\n", stream)
            def hold():
                libc.flockfile(stream)
                threading.Event().wait()
        threading.Thread(target=hold, daemon=True).start()
        while libc.ftrylockfile(stream) == 0:
            libc.funlockfile(stream)
            time.sleep(0.005)

    if kind == "awaited":
        async def main():
            c = v.ClobClient(base_url=url, timeout_ms=60000)
            call = asyncio.ensure_future(c.markets().midpoint("1"))
            await asyncio.to_thread(wait_held)
            call.cancel()
        asyncio.run(main())
    else:
        def call():
            try:
                v.ClobClientSync(base_url=url, timeout_ms=60000).markets().midpoint("1")
            except Exception:
                pass
        threading.Thread(target=call, daemon=True).start()
        wait_held()
    print("held", flush=True)
    libc.printf(b"from C\\n")
    if holder:
        hold_stream(holder)
    sys.exit(status)
""")


@pytest.fixture(scope="module")
def held_handshake(tmp_path_factory):
    """The preloaded SSL_connect that holds a step, built for the tests."""
    return build_shim(tmp_path_factory, "held_handshake", "-ldl")


def held_env(held_handshake: str) -> dict[str, str]:
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD", ""), held_handshake) if p)
    return env


@pytest.mark.parametrize("kind, first, status", [
    ("awaited", "ssl", 0),
    ("awaited", "module", 3),
    ("blocking", "ssl", 0),
    ("blocking", "module", 3),
])
def test_exit_beside_a_handshake_step_held_past_its_bound_is_clean(tls, held_handshake, kind, first, status):  # noqa: F811
    argvs = [[HELD_STEP_PROGRAM, tls, kind, first, str(status)] for _ in range(4)]
    failed = [(p.returncode, p.stdout, p.stderr[-1500:]) for p in run_many(argvs, env=held_env(held_handshake))
              if (p.returncode, p.stdout, p.stderr) != (status, "held\nfrom C\n", "")]
    assert failed == [], f"{len(failed)} of {len(argvs)} runs: {failed[:3]}"


# A program without the module whose thread holds a C stream's lock: on
# some C libraries (glibc 2.41) the exit's own flush waits for that lock,
# for ever.
PLAIN_HELD_STREAM_PROGRAM = textwrap.dedent("""
    import ctypes, sys, threading, time
    libc = ctypes.CDLL(None)
    for f in (libc.ftrylockfile, libc.funlockfile, libc.flockfile):
        f.argtypes = [ctypes.c_void_p]
    libc.fopen.restype = ctypes.c_void_p
    libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    stream = libc.fopen(b"/dev/null", b"w")
    def hold():
        libc.flockfile(stream)
        threading.Event().wait()
    threading.Thread(target=hold, daemon=True).start()
    while libc.ftrylockfile(stream) == 0:
        libc.funlockfile(stream)
        time.sleep(0.005)
    sys.exit(5)
""")


@pytest.fixture(scope="module")
def c_exit_waits_for_streams() -> bool:
    [p] = run_many([[PLAIN_HELD_STREAM_PROGRAM]], timeout=10)
    return p.returncode != 5


# Whichever way the exit goes (ended early before OpenSSL's clean-up, where
# the interpreter's ssl module registered it; or on through every handler),
# it never waits for a stream's lock that another thread holds: it ends with
# its status, and what C's stdout holds is written out. The exit that goes
# on is the C library's own: where that waits for the lock in a program
# without the module, so does it here.
@pytest.mark.parametrize("holder", ["stdin", "log"])
@pytest.mark.parametrize("first", ["ssl", "module"])
def test_exit_beside_a_held_step_never_waits_for_a_stream_another_thread_holds(
        tls, held_handshake, c_exit_waits_for_streams, first, holder):  # noqa: F811
    if first == "module" and c_exit_waits_for_streams:
        pytest.skip("the C library's own exit waits for a stream's lock")
    read_end, write_end = os.pipe()
    try:
        argvs = [[HELD_STEP_PROGRAM, tls, "blocking", first, "5", holder] for _ in range(3)]
        done = run_many(argvs, timeout=30, env=held_env(held_handshake), stdin=read_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    failed = [(p.returncode, p.stdout, p.stderr[-1500:]) for p in done
              if (p.returncode, p.stdout, p.stderr) != (5, "held\nfrom C\n", "")]
    assert failed == [], f"{len(failed)} of {len(argvs)} runs: {failed[:3]}"


@pytest.fixture(scope="module")
def exit_marker(tmp_path_factory):
    """A library whose exit handler and destructor write to $EXIT_MARKER."""
    return build_shim(tmp_path_factory, "exit_marker")


# A library loaded before anything else registers a C exit handler and has
# a destructor; a thread is still in a step at exit. Where the module
# initialised OpenSSL (imported first), no clean-up that would free what the
# step uses is registered: the exit goes on as usual, and the library's
# handler and destructor run. Where the interpreter's ssl module initialised
# it (after the library was loaded), OpenSSL's clean-up is
# registered after the library's handler, so it runs before it: the process
# ends just before that clean-up, and the handler and destructor are skipped.
@pytest.mark.parametrize("first, marked", [("module", "handler\ndestructor\n"), ("ssl", None)])
@pytest.mark.parametrize("kind", ["blocking", "awaited"])
def test_exit_handlers_of_libraries_loaded_first_run_unless_a_step_needs_the_early_end(
        tls, held_handshake, exit_marker, tmp_path, kind, first, marked):  # noqa: F811
    failed = []
    for run in range(3):
        marker = tmp_path / f"marker-{run}"
        env = dict(held_env(held_handshake), EXIT_MARKER=str(marker))
        [p] = run_many([[HELD_STEP_PROGRAM, tls, kind, first, "4", "", exit_marker]], env=env)
        got = marker.read_text() if marker.exists() else None
        if (p.returncode, p.stdout, p.stderr, got) != (4, "held\nfrom C\n", "", marked):
            failed.append((p.returncode, p.stdout, p.stderr[-1500:], got))
    assert failed == [], f"{len(failed)} of 3 runs: {failed[:3]}"
