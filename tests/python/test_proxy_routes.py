"""Calls through proxies: which calls go by the proxy and which go direct,
as NO_PROXY decides, is what the curl command line decides with the same
settings; each kind of proxy (an HTTP proxy, a CONNECT tunnel through it,
SOCKS4, SOCKS4a, SOCKS5, SOCKS5 with the name sent, a proxy spoken to
over TLS) carries a call; and a proxy whose name the name server never
answers ends its call by the call's time-out.

Each case runs in a process of its own that has names of its own (a hosts
file of ours bound over the system's in a mount namespace, as in
test_lookups; where no child can have one, names under "localhost", which
libcurl gives the loopback addresses itself); the proxies and servers are
in this process (fakes/proxies.py). The HTTP proxy answers a request it is sent itself,
`{"mid":"proxy"}`, and the target answers `{"mid":"direct"}`, so a call's
answer says which way it went."""
from __future__ import annotations

import json
import os
import shutil
import subprocess

import pytest

from fakes.proxies import Proxy, Target
from helpers import bind_over, bind_over_refused
from test_descriptors import program, room  # noqa: F401 (a fixture)
from test_lookups import names  # noqa: F401 (a fixture)
from test_pressure import run

pytestmark = pytest.mark.timeout(300)

# The names the calls go to: under DOMAIN, which a hosts file of ours gives
# 127.0.0.1 (in a mount namespace of the child's own), or, where no child
# can have files of its own (a chroot, for one), under "localhost", whose
# names libcurl gives the loopback addresses itself.
DOMAIN = "veltrane.test"


def names_under(domain: str) -> list[str]:
    # The trailing-dot spelling too: a lookup of it may keep the dot.
    return [f"direct.{domain}", f"other.{domain}", f"sub.direct.{domain}", domain, f"direct.{domain}.",
            f"target.{domain}"]


@pytest.fixture
def named(tmp_path):
    """(the command that starts a child, the domain its names are under)."""
    path = tmp_path / "hosts"
    with open("/etc/hosts") as f:
        path.write_text(f"127.0.0.1 {' '.join(names_under(DOMAIN))}\n" + f.read())
    files = {"/etc/hosts": str(path)}
    if bind_over_refused(files) is not None:
        return [], "localhost"
    return bind_over(files), DOMAIN


@pytest.fixture
def target(room):
    server = Target()
    yield server
    server.stop()


@pytest.fixture
def http_proxy():
    proxy = Proxy("http")
    yield proxy
    proxy.stop()


def clean_env(env: dict[str, str]) -> dict[str, str]:
    """This process's environment, with no proxy setting but `env`'s, and
    none of the sanitizer runtimes the test run may preload: curl is the
    reference here, not the code under test (under a preloaded ASan it
    hangs past its own --max-time)."""
    out = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    out.update(env)
    return out


# Calls of one way, each with proxy settings of its own: the settings are
# read by each client as it is made. Prints each call's answer ("proxy",
# "direct") or its error's text, and the seconds it took.
CALLS = """
    way, cases = sys.argv[2], json.loads(sys.argv[3])
    results = []
    for base, env, timeout_ms in cases:
        for k in [k for k in os.environ if k.lower().endswith("_proxy")]:
            del os.environ[k]
        os.environ.update(env)
        call = WAYS[way][0](base, timeout_ms=timeout_ms)
        start = time.monotonic()
        try:
            result = call()
        except v.VeltraneError as e:
            result = f"{type(e).__name__}: {e}"
        results.append([result, time.monotonic() - start])
    print(json.dumps(results))
"""


def calls(command: list[str], way: str, cases: list[tuple[str, dict, int]], url: str) -> list[list]:
    return json.loads(run(program(CALLS), url, way, json.dumps(cases), command=command))


# ---- the route NO_PROXY decides ------------------------------------------------------------

# (what the case is, the URL's host, NO_PROXY, the route curl 7.88 takes);
# {d} is the domain, {port} the target's. Where no curl is at hand, that
# route is the one expected.
ROUTES = [
    ("exact host", "direct.{d}", "direct.{d}", "direct"),
    ("exact host, another host", "other.{d}", "direct.{d}", "proxy"),
    ("exact host, a name under it", "sub.direct.{d}", "direct.{d}", "direct"),
    ("exact host, other letter case", "DIRECT.{d}", "Direct.{d}", "direct"),
    (".domain, a name under it", "direct.{d}", ".{d}", "direct"),
    (".domain, the domain itself", "{d}", ".{d}", "direct"),
    ("domain without its dot, a name under it", "direct.{d}", "{d}", "direct"),
    ("*", "direct.{d}", "*", "direct"),
    ("* in a list", "direct.{d}", "other.{d},*", "proxy"),
    ("a list with spaces", "direct.{d}", "elsewhere.test,  direct.{d} , other.test", "direct"),
    ("a list with spaces, no entry matching", "direct.{d}", "elsewhere.test, sub.direct.{d} , other.test",
     "proxy"),
    ("host:port, the URL's port", "direct.{d}", "direct.{d}:{port}", "proxy"),
    ("host:port, another port", "direct.{d}", "direct.{d}:1", "proxy"),
    ("a trailing dot in the setting", "direct.{d}", "direct.{d}.", "direct"),
    ("a trailing dot in the URL", "direct.{d}.", "direct.{d}", "direct"),
    ("an IP address", "127.0.0.1", "127.0.0.1", "direct"),
    ("an IP address, another one", "127.0.0.1", "127.0.0.2", "proxy"),
    ("an IP address in CIDR form", "127.0.0.1", "127.0.0.0/8", "direct"),
    ("a name, its address set", "direct.{d}", "127.0.0.1", "proxy"),
    ("localhost, nothing set", "localhost", "", "proxy"),
    ("localhost", "localhost", "localhost", "direct"),
    ("localhost's address", "127.0.0.1", "localhost", "proxy"),
    ("an IPv6 literal", "[::1]", "::1", "direct"),
    ("an IPv6 literal in brackets", "[::1]", "[::1]", "proxy"),
    ("an IPv6 literal in CIDR form", "[::1]", "::1/128", "proxy"),
    ("an IPv6 literal, another one", "[::1]", "::2", "proxy"),
    ("nothing set", "direct.{d}", "", "proxy"),
]


def route(answer: str) -> str:
    return answer if answer in ("proxy", "direct") else "error"


def curl_routes(command: list[str], cases: list[tuple[str, dict, int]]) -> list[str]:
    """The route the curl command line takes for each case: the body it
    printed names it."""
    out = []
    for url, env, _ in cases:
        proc = subprocess.run([*command, "curl", "-s", "--max-time", "5", f"{url}/midpoint"],
                              capture_output=True, text=True, timeout=30, env=clean_env(env))
        body = proc.stdout.strip()
        out.append(route(json.loads(body)["mid"]) if proc.returncode == 0 and body else "error")
    return out


# Each NO_PROXY setting beside a URL's host: the module's call goes by the
# proxy or direct as curl, run with the same settings and the same names,
# does (where there is no curl, as curl 7.88 did). Every case is decided,
# none an error: the proxy and the target both answer. (Under "localhost" a
# name with a trailing dot is no local name, and nothing gives it an
# address: that case is left out there.)
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_no_proxy_sends_each_call_the_way_curl_sends_it(named, target, http_proxy, way):
    command, domain = named
    port = target.port
    routes = [r for r in ROUTES if domain == DOMAIN or not r[1].endswith(".")]
    cases = [(f"http://{host.format(d=domain)}:{port}",
              {"http_proxy": http_proxy.url, "no_proxy": no_proxy.format(d=domain, port=port)}, 5000)
             for _, host, no_proxy, _ in routes]
    if shutil.which("curl") is not None:
        expected, by = curl_routes(command, cases), "curl"
    else:
        expected, by = [r[3] for r in routes], "curl 7.88 (no curl here)"
    got = [route(r) for r, _ in calls(command, way, cases, target_url(target))]
    table = "\n".join(f"{what:<45} {url.split('//')[1]:<30} {env['no_proxy']!r:<58} {by} {e:<6} module {g}"
                      for (what, *_), (url, env, _), e, g in zip(routes, cases, expected, got))
    print(f"\n{table}")  # the table itself, with -s
    assert "error" not in expected, table
    assert {"proxy", "direct"} <= set(expected), table  # both ways taken
    assert got == expected, table


def target_url(target: Target) -> str:
    return f"http://127.0.0.1:{target.port}"


# ---- each kind of proxy carries a call -----------------------------------------------------

NETWORK_ERROR = "NetworkError: Network error: error sending request for url ("

# (proxy kind, the setting's scheme, the URL's scheme, what the proxy is
# told: the form the destination comes in).
KINDS = [
    ("http", "http", "http", "GET"),
    ("http", "http", "https", "CONNECT"),
    ("socks4", "socks4", "http", "ip4"),
    ("socks4", "socks4a", "http", "name"),
    ("socks5", "socks5", "http", "ip4"),
    ("socks5", "socks5h", "http", "name"),
    ("https", "https", "http", None),
]


# A call through each kind of proxy, both ways, to a name the child has an
# address for: over a SOCKS proxy it reaches the target, by the address the
# child looked up or by the name the proxy is sent; through a CONNECT
# tunnel it reaches the HTTPS target, whose certificate (under no root of
# the module's) is refused once the handshake is made; an HTTP proxy
# answers itself; a proxy spoken to over TLS is refused its certificate
# once its handshake is made.
@pytest.mark.parametrize("kind, scheme, target_scheme, told", KINDS,
                         ids=[f"{s}-proxy-{t}" for _, s, t, _ in KINDS])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_each_kind_of_proxy_carries_a_call(named, target, refusing, self_signed, way,
                                           kind, scheme, target_scheme, told):
    hosts, domain = named
    host = f"target.{domain}"
    proxy = Proxy(kind, cert=self_signed[:2], names={host: "127.0.0.1"})
    try:
        port = target.port if target_scheme == "http" else int(refusing.url.rsplit(":", 1)[1])
        url = f"{target_scheme}://{host}:{port}"
        setting = f"{scheme}://127.0.0.1:{proxy.port}"
        env = {"http_proxy" if target_scheme == "http" else "https_proxy": setting}
        before = (target.requests, refusing.handshakes)
        [[result, seconds]] = calls(hosts, way, [(url, env, 10000)], target_url(target))
        uses = proxy.uses
    finally:
        proxy.stop()
    if told == "GET":
        assert result == "proxy", result
        assert uses == [("http", f"GET {url}/midpoint?token_id=t")], uses
    elif told == "CONNECT":
        assert result.startswith(NETWORK_ERROR + url), result
        assert uses == [("http", f"CONNECT {host}:{port}")], uses
        assert refusing.handshakes == before[1] + 1, (result, seconds)
    elif told is None:
        assert result.startswith(NETWORK_ERROR + url), result
        assert proxy.handshakes >= 1 and uses == [], uses
        assert target.requests == before[0]
    else:
        assert result == "direct", result
        # The name, or the address the child found for it (libcurl may
        # give a "localhost" name ::1 first, where SOCKS5 can take it).
        shown = [f"name {host}:{port}"] if told == "name" else [f"ip4 127.0.0.1:{port}", f"ip6 ::1:{port}"]
        assert len(uses) == 1 and uses[0][0] == kind and uses[0][1] in shown, uses
        assert target.requests == before[0] + 1


# ---- a proxy's name that never answers -----------------------------------------------------

PROXY_NAME, TARGET = f"proxy.{DOMAIN}", f"target.{DOMAIN}"


# A call through a proxy whose name the name server never answers for (the
# system would give it up after 5 s) ends by its own time-out with the
# plain network error; the name server was asked for the proxy's name, and
# never for the call's host, which the proxy is to reach.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_proxy_whose_name_never_answers_ends_the_call_by_its_time_out(names, target, way):  # noqa: F811
    server, command = names(answers=None)
    url = f"http://{TARGET}:{target.port}"
    env = {"http_proxy": f"http://{PROXY_NAME}:3128"}
    [[result, seconds]] = calls(command, way, [(url, env, 800)], target_url(target))
    assert result == f"{NETWORK_ERROR}{url}/midpoint?token_id=t)", result
    assert 0.75 <= seconds <= 4.0, seconds
    assert server.count(PROXY_NAME, "A") >= 1, server.queries()
    assert server.count(TARGET, "A") == 0, server.queries()
