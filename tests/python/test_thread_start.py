"""The module's own threads when not all of them can start: under a limit on
address space (no room for every thread's stack) or on threads, calls work
with the threads that did start, or fail with an error (MemoryError when
memory ran out); the process never aborts, and once the limit is lifted the
missing threads start on a later call. Each shape runs as many separate
programs, since a fault shows in some runs only: a test case per batch of
programs run side by side, so that each reports as it ends."""
from __future__ import annotations

import os
import textwrap

import pytest

from fakes.static import StaticServer
from helpers import stderr_but_fork_warning
from test_tls_process import RUNS, SIDE_BY_SIDE, run_many

pytestmark = [
    pytest.mark.timeout(300),
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="an address-space limit cannot hold the sanitizer's shadow memory"),
]


def batches(runs: int) -> list:
    """`runs` programs in batches of those run side by side: a case each."""
    return [pytest.param(min(SIDE_BY_SIDE, runs - at), id=f"batch{at // SIDE_BY_SIDE}")
            for at in range(0, runs, SIDE_BY_SIDE)]


@pytest.fixture(scope="module")
def control():
    """What a program prints with no limit set (it must end cleanly), each
    program and its arguments run once for the module."""
    printed = {}

    def output(*argv: str) -> list[str]:
        if argv not in printed:
            p = run_many([list(argv)])[0]
            assert p.returncode == 0 and p.stderr == "", p.stderr
            printed[argv] = p.stdout.split()
        return printed[argv]
    return output


@pytest.fixture(scope="module")
def large():
    """Answers of 5 MB, which an awaited call reads on the workers."""
    s = StaticServer({"/midpoint": b'{"mid":"0.5","pad":"' + b"x" * (5 << 20) + b'"}'})
    yield s.url
    s.stop()


@pytest.fixture(scope="module")
def small():
    s = StaticServer({"/midpoint": b'{"mid":"0.5"}'})
    yield s.url
    s.stop()


PRELUDE = textwrap.dedent("""
    import asyncio, os, resource, sys
    import _veltrane as v

    url, kind, limit_rule = sys.argv[1], sys.argv[2], sys.argv[3]

    def threads():
        return len(os.listdir("/proc/self/task"))

    def address_space():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    class Limit:
        # "as:<bytes>": that much address space beyond what is mapped now;
        # "threads:<n>": n threads besides this one, as a user of its own;
        # "none": no limit.
        def __init__(self, rule):
            what, _, n = rule.partition(":")
            self.kind = {"as": resource.RLIMIT_AS, "threads": resource.RLIMIT_NPROC}.get(what)
            if self.kind is None:
                return
            if self.kind == resource.RLIMIT_NPROC:
                if os.geteuid() == 0:  # a user of its own: the limit counts its threads only
                    os.setgid(100000 + os.getpid())
                    os.setuid(100000 + os.getpid())
                n = threads() + int(n)
            else:
                n = address_space() + int(n)
            self.hard = resource.getrlimit(self.kind)[1]
            resource.setrlimit(self.kind, (n, self.hard))

        def lift(self):
            if self.kind is not None:
                resource.setrlimit(self.kind, (self.hard, self.hard))

    def outcome(e):
        return "ok" if e is None else type(e).__name__

    def blocking(client):
        try:
            client.markets().midpoint("1")
        except Exception as e:
            return outcome(e)
        return "ok"

    async def awaited(client):
        try:
            await client.markets().midpoint("1")
        except Exception as e:
            return outcome(e)
        return "ok"
""")

# The first awaited answer of 5 MB starts the workers while the address
# space has room for a few of their stacks: each of three calls is answered
# or fails with MemoryError. Then the limit goes, and the next large answer
# runs on every thread the process wants (as many as a process without a
# limit has). Prints the outcomes and the count of threads.
LARGE_PROGRAM = PRELUDE + textwrap.dedent("""
    async def main():
        # Both exchange threads are running and have served a call before
        # the limit is taken (clients take them in turn).
        for _ in range(2):
            await v.ClobClient(base_url=sys.argv[4]).markets().midpoint("1")
        c = v.ClobClient(base_url=url, timeout_ms=10000)
        limit = Limit(limit_rule)
        seen = {await awaited(c) for _ in range(3)}
        limit.lift()
        after = await awaited(c)
        print(" ".join(sorted(seen)), after, threads(), flush=True)

    asyncio.run(main())
""")


@pytest.mark.parametrize("programs", batches(max(RUNS, 10)))
def test_workers_that_cannot_all_start_leave_the_process_working(large, small, control, programs):
    unlimited = control(LARGE_PROGRAM, large, "awaited", "none", small)
    assert unlimited[:2] == ["ok", "ok"]
    all_threads = unlimited[-1]
    runs = run_many([[LARGE_PROGRAM, large, "awaited", f"as:{32 << 20}", small]
                     for _ in range(programs)])
    failed = [(p.returncode, p.stdout, p.stderr[-800:]) for p in runs
              if p.returncode != 0 or p.stderr
              or not set(p.stdout.split()[:-2]) <= {"ok", "MemoryError"}
              or p.stdout.split()[-2:] != ["ok", all_threads]]
    assert failed == [], f"{len(failed)} of {len(runs)} runs: {failed[:3]}"


# The limit is set before the first client: first with room for no thread
# at all (making a client fails), then for one exchange thread of two (a
# client is made and answers). Then the limit goes, and a new client's
# call runs with both exchange threads. Prints what each step gave and the
# count of threads.
EXCHANGE_PROGRAM = PRELUDE + textwrap.dedent("""
    def make():
        try:
            return v.ClobClient(base_url=url) if kind == "awaited" else v.ClobClientSync(base_url=url)
        except Exception as e:
            return e

    def call(client):
        if isinstance(client, Exception):
            return outcome(client)
        if kind == "awaited":
            return asyncio.run(awaited(client))
        return blocking(client)

    limit = Limit(limit_rule)
    out = [call(make())]
    limit.lift()
    limit = Limit(sys.argv[4])
    client = make()
    out += [call(client), call(client)]
    limit.lift()
    out += [call(make()), str(threads())]
    print(" ".join(out), flush=True)
""")


@pytest.mark.parametrize("programs", batches(max(RUNS // 2, 6)))
@pytest.mark.parametrize("kind", ["blocking", "awaited"])
@pytest.mark.parametrize("none, one", [
    (f"as:{2 << 20}", f"as:{18 << 20}"),
    ("threads:0", "threads:1"),
], ids=["address-space", "thread-limit"])
def test_exchange_threads_that_cannot_start(small, control, kind, none, one, programs):
    if none.startswith("threads") and os.geteuid() != 0:
        pytest.skip("a limit on threads of a user of its own needs root")
    runs = run_many([[EXCHANGE_PROGRAM, small, kind, none, one] for _ in range(programs)])
    all_threads = control(EXCHANGE_PROGRAM, small, kind, "none", "none")[-1]
    # Making the first client fails (an error of its own, no panic); the
    # one made with a single thread answers; after the limit, all is there.
    failed = [(p.returncode, p.stdout, p.stderr[-800:]) for p in runs
              if p.returncode != 0 or p.stderr
              or p.stdout.split()[0] not in ("MemoryError", "NetworkError")
              or p.stdout.split()[1:] != ["ok", "ok", "ok", all_threads]]
    assert failed == [], f"{len(failed)} of {len(runs)} runs: {failed[:3]}"


# Under a limit on threads, a call that needs a thread the system refuses
# fails as that resource (NetworkError naming it), never as a fault of ours:
# an awaited large answer whose workers cannot start, and a forked child
# (whose threads are all new) calling blocking and awaited. After the
# limit goes, the same client answers. Prints one line per outcome.
REFUSED_PROGRAM = PRELUDE + textwrap.dedent("""
    def told(e):
        return "ok" if e is None else f"{type(e).__name__}:{'Resource temporarily unavailable' in str(e)}"

    # Each takes a function that makes the client: making one may fail too.
    async def awaited_told(make):
        try:
            await make().markets().midpoint("1")
        except Exception as e:
            return told(e)
        return "ok"

    def blocking_told(make):
        try:
            make().markets().midpoint("1")
        except Exception as e:
            return told(e)
        return "ok"

    mode, small = sys.argv[4], sys.argv[5]
    plain = v.ClobClientSync(base_url=small)
    assert plain.markets().midpoint("1").mid == "0.5"
    if mode == "workers":
        async def main():
            for _ in range(2):
                await v.ClobClient(base_url=small).markets().midpoint("1")
            c = v.ClobClient(base_url=url, timeout_ms=10000)
            limit = Limit(limit_rule)
            out = [await awaited_told(lambda: c) for _ in range(2)]
            limit.lift()
            out.append(await awaited_told(lambda: c))
            return out
        out = asyncio.run(main())
    else:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            limit = Limit(limit_rule)
            out = [blocking_told(lambda: plain), blocking_told(lambda: v.ClobClientSync(base_url=small)),
                   asyncio.run(awaited_told(lambda: v.ClobClient(base_url=small)))]
            limit.lift()
            out.append(blocking_told(lambda: plain))
            os.write(w, " ".join(out).encode())
            os._exit(0)
        os.close(w)
        out = [os.read(r, 4096).decode()]
        os.waitpid(pid, 0)
    print(" ".join(out), flush=True)
""")


@pytest.mark.skipif(os.geteuid() != 0, reason="a limit on threads of a user of its own needs root")
@pytest.mark.parametrize("programs", batches(max(RUNS // 4, 4)))
@pytest.mark.parametrize("mode, expected", [
    ("workers", "NetworkError:True NetworkError:True ok"),
    ("fork", "NetworkError:True NetworkError:True NetworkError:True ok"),
])
def test_a_thread_the_system_refuses_fails_the_call_as_that_resource(large, small, mode, expected, programs):
    runs = run_many([[REFUSED_PROGRAM, large, "awaited", "threads:0", mode, small]
                     for _ in range(programs)])
    failed = [(p.returncode, p.stdout, p.stderr[-800:]) for p in runs
              if (p.returncode, p.stdout.strip(), stderr_but_fork_warning(p.stderr)) != (0, expected, "")]
    assert failed == [], f"{len(failed)} of {len(runs)} runs: {failed[:3]}"
