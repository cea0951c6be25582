"""The module's thread-local storage, as the built module carries it: all of
it in the static block that the C library makes with each thread, so that
no thread's first use of it allocates (glibc ends the process when that
allocation fails: "cannot allocate memory for thread-local data"); small,
since glibc keeps only about 1.6 KB of that block for every library loaded
at run time together (past it the import fails); and no thread-local
destructor, which glibc registers with malloc on a thread's first use and
ends the process when that fails too."""
from __future__ import annotations

import shutil
import subprocess
import sys
import textwrap

import pytest

import _veltrane
from helpers import stderr_but_fork_warning

READELF = shutil.which("readelf")
needs_readelf = pytest.mark.skipif(READELF is None, reason="needs readelf (binutils)")

# What the module's own thread-local variables may take of the static block.
MOST_BYTES = 256


def readelf(*args: str) -> str:
    return subprocess.run([READELF, "-W", *args, _veltrane.__file__],
                          capture_output=True, text=True, check=True).stdout


@needs_readelf
def test_the_modules_thread_local_block_is_static_and_small():
    segments = [line.split() for line in readelf("--segments").splitlines()]
    tls = [fields for fields in segments if fields[:1] == ["TLS"]]
    assert len(tls) <= 1
    if not tls:
        return  # none at all
    size = int(tls[0][5], 16)  # MemSiz
    assert size <= MOST_BYTES, f"{size} bytes of thread-local storage"
    # The initial-exec model: glibc places the whole block in the static
    # block at the import, for every thread, present and future.
    flags = [line for line in readelf("--dynamic").splitlines() if "(FLAGS)" in line]
    assert flags and "STATIC_TLS" in flags[0], flags


@needs_readelf
def test_the_module_registers_no_thread_local_destructor():
    # Num: Value Size Type Bind Vis Ndx Name
    imported = [fields[7] for fields in map(str.split, readelf("--dyn-syms").splitlines())
                if len(fields) > 7 and fields[6] == "UND"]
    assert imported
    assert not [name for name in imported if name.startswith("__cxa_thread_atexit")], imported


# A caller's thread ends its OpenSSL state as its interpreter state is
# cleared, with the interpreter lock held. A fork may be under way then: the
# caller gate is closed from the module's fork hook on, and a hook that runs
# after it (one registered before the import) lets other threads have the
# lock. The ending thread must not wait for the gate with the lock held
# (the forking thread needs it back): here the later hook waits for the
# thread to end, which it does only once its state is cleared; the fork
# and the thread both end, in each round.
FORK_AS_THREAD_ENDS = textwrap.dedent("""
    import os, sys, threading

    ending = threading.Event()
    current = []
    ended_in_hook = []

    def later_hook():
        ending.set()
        current[0].join(10)  # the lock goes to the ending thread meanwhile
        ended_in_hook.append(not current[0].is_alive())

    os.register_at_fork(before=later_hook)
    import _veltrane as v

    called = threading.Event()

    def caller():
        v.ClobClientSync(base_url=sys.argv[1], timeout_ms=5000).markets().midpoint("1")
        called.set()
        ending.wait()

    for _ in range(3):
        ending.clear()
        called.clear()
        t = threading.Thread(target=caller)
        current[:] = [t]
        t.start()
        called.wait()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        t.join()
    print("ended", ended_in_hook, flush=True)
""")


def test_a_callers_thread_that_ends_while_a_fork_is_under_way_holds_neither_up(static):
    p = subprocess.run([sys.executable, "-c", FORK_AS_THREAD_ENDS, static.url],
                       capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout, stderr_but_fork_warning(p.stderr)) == (0, "ended [True, True, True]\n", ""), \
        p.stderr
