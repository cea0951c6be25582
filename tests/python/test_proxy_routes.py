"""Calls through proxies: which calls go by the proxy and which go direct,
as NO_PROXY decides, is what the curl command line decides with the same
settings; each kind of proxy (an HTTP proxy, a CONNECT tunnel through it,
SOCKS4, SOCKS4a, SOCKS5, SOCKS5 with the name sent, a proxy spoken to
over TLS) carries a call; and a proxy whose name the name server never
answers ends its call by the call's time-out.

Each case runs in a process of its own that has names of its own (a hosts
file of ours bound over the system's in a mount namespace, as in
test_lookups); the proxies and servers are in this process
(fakes/proxies.py). The HTTP proxy answers a request it is sent itself,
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

DOMAIN = "veltrane.test"
HOST = f"direct.{DOMAIN}"
# Names the hosts file gives 127.0.0.1, the trailing-dot spelling included
# (a lookup of it may keep the dot).
NAMES = [HOST, f"other.{DOMAIN}", f"sub.{HOST}", DOMAIN, f"{HOST}.", f"target.{DOMAIN}"]


@pytest.fixture
def hosts(tmp_path):
    """The command that starts a child whose hosts file gives NAMES
    127.0.0.1, the system's lines after them."""
    path = tmp_path / "hosts"
    with open("/etc/hosts") as f:
        path.write_text(f"127.0.0.1 {' '.join(NAMES)}\n" + f.read())
    files = {"/etc/hosts": str(path)}
    if (why := bind_over_refused(files)) is not None:
        pytest.skip(why)
    return bind_over(files)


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
    """This process's environment, with no proxy setting but `env`'s."""
    out = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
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

# (what the case is, the URL's host, NO_PROXY); {port} is the target's.
ROUTES = [
    ("exact host", HOST, HOST),
    ("exact host, another host", f"other.{DOMAIN}", HOST),
    ("exact host, a name under it", f"sub.{HOST}", HOST),
    ("exact host, other letter case", HOST.upper(), f"Direct.{DOMAIN}"),
    (".domain, a name under it", HOST, f".{DOMAIN}"),
    (".domain, the domain itself", DOMAIN, f".{DOMAIN}"),
    ("domain without its dot, a name under it", HOST, DOMAIN),
    ("*", HOST, "*"),
    ("* in a list", HOST, f"other.{DOMAIN},*"),
    ("a list with spaces", HOST, f"elsewhere.test,  {HOST} , other.test"),
    ("a list with spaces, no entry matching", HOST, f"elsewhere.test, sub.{HOST} , other.test"),
    ("host:port, the URL's port", HOST, f"{HOST}:{{port}}"),
    ("host:port, another port", HOST, f"{HOST}:1"),
    ("a trailing dot in the setting", HOST, f"{HOST}."),
    ("a trailing dot in the URL", f"{HOST}.", HOST),
    ("an IP address", "127.0.0.1", "127.0.0.1"),
    ("an IP address, another one", "127.0.0.1", "127.0.0.2"),
    ("an IP address in CIDR form", "127.0.0.1", "127.0.0.0/8"),
    ("a name, its address set", HOST, "127.0.0.1"),
    ("localhost, nothing set", "localhost", ""),
    ("localhost", "localhost", "localhost"),
    ("localhost's address", "127.0.0.1", "localhost"),
    ("an IPv6 literal", "[::1]", "::1"),
    ("an IPv6 literal in brackets", "[::1]", "[::1]"),
    ("an IPv6 literal in CIDR form", "[::1]", "::1/128"),
    ("an IPv6 literal, another one", "[::1]", "::2"),
    ("nothing set", HOST, ""),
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
# does. Every case is decided, none an error: the proxy and the target both
# answer.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_no_proxy_sends_each_call_the_way_curl_sends_it(hosts, target, http_proxy, way):
    if shutil.which("curl") is None:
        pytest.skip("no curl here to say which way each call goes")
    port = target.port
    cases = [(f"http://{host}:{port}", {"http_proxy": http_proxy.url, "no_proxy": no_proxy.format(port=port)},
              5000) for _, host, no_proxy in ROUTES]
    expected = curl_routes(hosts, cases)
    got = [route(r) for r, _ in calls(hosts, way, cases, target_url(target))]
    table = "\n".join(f"{what:<45} {host:<24} {no_proxy!r:<48} curl {e:<6} module {g}"
                      for (what, host, no_proxy), e, g in zip(ROUTES, expected, got))
    print(f"\n{table}")  # the table itself, with -s
    assert "error" not in expected, table
    assert {"proxy", "direct"} <= set(expected), table  # both ways taken
    assert got == expected, table


def target_url(target: Target) -> str:
    return f"http://127.0.0.1:{target.port}"


# ---- each kind of proxy carries a call -----------------------------------------------------

TARGET = f"target.{DOMAIN}"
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


# A call through each kind of proxy, both ways, to a name the child's hosts
# file knows: over a SOCKS proxy it reaches the target, by the address the
# child looked up or by the name the proxy is sent; through a CONNECT
# tunnel it reaches the HTTPS target, whose certificate (under no root of
# the module's) is refused once the handshake is made; an HTTP proxy
# answers itself; a proxy spoken to over TLS is refused its certificate
# once its handshake is made.
@pytest.mark.parametrize("kind, scheme, target_scheme, told", KINDS,
                         ids=[f"{s}-proxy-{t}" for _, s, t, _ in KINDS])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_each_kind_of_proxy_carries_a_call(hosts, target, refusing, self_signed, way,
                                           kind, scheme, target_scheme, told):
    proxy = Proxy(kind, cert=self_signed[:2], names={TARGET: "127.0.0.1"})
    try:
        port = target.port if target_scheme == "http" else int(refusing.url.rsplit(":", 1)[1])
        url = f"{target_scheme}://{TARGET}:{port}"
        setting = f"{scheme}://127.0.0.1:{proxy.port}"
        env = {"http_proxy" if target_scheme == "http" else "https_proxy": setting}
        before = (target.requests, refusing.handshakes)
        [[result, _]] = calls(hosts, way, [(url, env, 10000)], target_url(target))
        uses = proxy.uses
    finally:
        proxy.stop()
    if told == "GET":
        assert result == "proxy", result
        assert uses == [("http", f"GET {url}/midpoint?token_id=t")], uses
    elif told == "CONNECT":
        assert result.startswith(NETWORK_ERROR + url), result
        assert uses == [("http", f"CONNECT {TARGET}:{port}")], uses
        assert refusing.handshakes == before[1] + 1, (result, seconds)
    elif told is None:
        assert result.startswith(NETWORK_ERROR + url), result
        assert proxy.handshakes >= 1 and uses == [], uses
        assert target.requests == before[0]
    else:
        assert result == "direct", result
        shown = TARGET if told == "name" else "127.0.0.1"
        assert uses == [(kind, f"{told} {shown}:{port}")], uses
        assert target.requests == before[0] + 1


# ---- a proxy's name that never answers -----------------------------------------------------

PROXY_NAME = f"proxy.{DOMAIN}"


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
