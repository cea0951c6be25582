"""Base URLs read as the WHATWG URL Standard reads them, checked text by text
against a URL parser written by others (the ada-url package): the same
accept or refuse for every text, and the same serialization for every one
accepted.

What a client made the URL into is seen where a user sees it: a client
refuses a text at construction with "URL error: ...", and a call with a
whole-request time-out of zero fails before anything is sent, with an error
that names the URL it would have fetched (the order-book ping fetches the
base URL itself; a catalogue route joins its path onto it). Error texts
never show a user name or a password, so the serialization is compared with
them removed from both sides.
"""
import random
from importlib import metadata

import pytest

import _veltrane as v

ada_url = pytest.importorskip("ada_url")
# Releases before 4.0 read ASCII domains by the Standard's text of before June
# 2026 (scripts/install-deps installs a later one).
assert int(metadata.version("ada-url").split(".")[0]) >= 4, "the URL tests need ada-url 4.0 or later"

SEED = 20261218
COUNT = 24000

# What the texts are made of, part by part; each part also gets random
# characters from JUNK put in at random places.
#
# Hosts beyond ASCII are read by UTS #46 with the Unicode data of the ICU
# installed (Debian 12: Unicode 15.0; Debian 13: 16.0), the package with data
# of its own. The corpus holds some code points whose reading changed between
# those versions (READ_OTHERWISE_BEFORE); a row holding one that the module
# and the package read apart is decided by the two Unicode versions, not by
# either parser, and is not compared (see unicode_decided).
SCHEMES = ["http", "https", "HTTP", "hTTps", "ws", "wss", "ftp", "file", "foo", "web+x", "a-b.c", "mailto", "",
           "1http", "ht tp", "h\ttp", "é"]
SEPARATORS = ["://", "://", "://", ":/", ":", ":\\\\", ":/\\", ":\\/", ":////", ":///", "//"]
USERINFOS = ["", "", "", "user@", "user:pass@", "u s:p w@", "u\x01:p\x7f@", "u\u0085@", ":@", "@", "a@b@",
             "%41:%zz@", "u\u3000:\u00a0@", "u;v=w@", "u[]|^@", "é:ü@", "u:p:q@"]
HOSTS = ["example.com", "EXAMPLE.Com", "gamma.example", "localhost", "h", "a-b_c.d", "1.2.3.4", "127.0.0.1",
         "1.2.3.256", "256.256.256.256", "0x7f.1", "0x100000000", "999999999999", "4294967295", "4294967296",
         "09.1", "08", "0177.0.0.1", "1..2", "1.2.3.4.5", "0xg.1", "foo.09", "foo.0x4", "foo.1", "1.2.3.4.",
         "[::1]", "[::1%25eth0]", "[fe80::1%25lo]", "[1:2::3]", "[::ffff:1.2.3.4]", "[1:0:0:2::3:0]", "[::1",
         "[1::2::3]", "[::1.2.3.256]", "[]", "a|b.com", "a%7Cb.com", "%41.com", "a%2eb", "%", "a%zz",
         "\u00c4\u00d6.com", "\u2603.com", "\u0661\u0662.com", "\u0080gamma.example", "a b", "a\u00a0b",
         "a\u00adb", "\u00ad", "xn--n3h.com", "stra\u00dfe.de", "\uff21.com", "\u3002a", "a\u2000b", "\u00fc-.com",
         "a<b", "a^b", "", "%C3%BC.com", "%ef%bf%bd",
         # "xn--" labels that are no valid Punycode of a valid label, in ASCII
         # hosts and beside a label beyond ASCII
         "xn--", "XN--A.b", "xn--a.com", "xn--1ug.com", "xn--8i7caa", "xn--abc-", "xn--caf-dma", "Xn--N3H.x",
         "\u00e9.xn--", "xn--a.\u00e9",
         # hosts that map to nothing
         "\u200b", "\ufeff", "%C2%AD", "\u00ad\u200b",
         # read otherwise by Unicode 15.0 than by later versions
         "\u1e9e.de", "\u04c0.com", "a\u115fb", "x\ua7dc"]
PORTS = ["", "", "", ":80", ":443", ":8080", ":", ":65535", ":65536", ":0x1", ": 1", ":1\t2", ":00021", ":-1"]
PATHS = ["", "", "/", "/a/b", "/a/../b", "/./a", "/%2e%2E/x", "/a/.%2e/b", "/a b", "\\a\\b", "/\u00e9",
         "/C|/x", "/c:", "//x", "/a?/b", "/^`{}|", "/%zz%41", "a/b"]
QUERIES = ["", "", "?", "?a=b", "?a b'c", "?\u00e9&x=\"y\"", "?#", "?a=%zz", "?`{}^|"]
FRAGMENTS = ["", "", "#", "#f g", "#`x\"y", "#\u00e9", "#a#b", "#%zz"]
EDGES = ["", "", "", " ", "\t", "\n", "\x00", "\x1f \n", "\r\n "]
JUNK = ["\t", "\n", "\r", "\x00", "\x01", "\x1f", "\x7f", " ", "\u0080", "\u0085", "\u009f", "\u00a0",
        "\u1680", "\u2000", "\u2003", "\u200b", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff",
        "%", "%2e", "%2E", "%20", "%41", "%zz", "\\", "/", "?", "#", "@", ":", "[", "]", "|", "^", "'",
        "\"", "<", ">", "`", "{", "}", "\u00e9", ".", "..", "0x", "1", "\U0001F600"]


# Code points the corpus holds whose UTS #46 reading changed after Unicode
# 15.0, each with what Unicode 15.0 makes of the URL "http://<it>x/" (None:
# refused): the capital sharp s was mapped to "ss", the palochka and a Hangul
# filler were disallowed, and U+A7DC was not yet assigned.
READ_OTHERWISE_BEFORE = {
    "\u1e9e": "http://ssx/",
    "\u04c0": None,
    "\u115f": None,
    "\ua7dc": None,
}


def sprinkle(rng, part):
    for _ in range(rng.choice([0, 0, 0, 1, 1, 2])):
        at = rng.randint(0, len(part))
        part = part[:at] + rng.choice(JUNK) + part[at:]
    return part


def corpus():
    rng = random.Random(SEED)
    texts = []
    while len(texts) < COUNT:
        parts = [rng.choice(SCHEMES), rng.choice(SEPARATORS), rng.choice(USERINFOS), rng.choice(HOSTS),
                 rng.choice(PORTS), rng.choice(PATHS), rng.choice(QUERIES), rng.choice(FRAGMENTS)]
        # most texts have one part mangled, some two, some none
        for _ in range(rng.choice([0, 1, 1, 2])):
            i = rng.randrange(len(parts))
            parts[i] = sprinkle(rng, parts[i]) if rng.random() < 0.8 else rng.choice(JUNK)
        text = rng.choice(EDGES) + "".join(parts) + rng.choice(EDGES)
        texts.append(text)
    return texts


def redacted(href):
    """The URL as an error text shows it: no user name or password (only an
    authority, "//" right after the scheme, holds them)."""
    scheme, colon, rest = href.partition(":")
    if not colon or not rest.startswith("//"):
        return href
    start = len(scheme) + 3
    end = len(href)
    for c in "/?#":
        i = href.find(c, start)
        if i >= 0:
            end = min(end, i)
    at = href.rfind("@", start, end)
    return href if at < 0 else href[:start] + href[at + 1:]


def module_href(text):
    """The URL a client makes of `text` as its base URL, None if refused."""
    try:
        client = v.ClobClientSync(base_url=text, timeout_ms=0)
    except v.ApiError:
        return None
    with pytest.raises(v.NetworkError) as info:
        client.health().ping()
    return url_in(info.value)


def unicode_decided():
    """The code points of READ_OTHERWISE_BEFORE that the installed ICU and the
    package read apart; each must then be read as Unicode 15.0 reads it (the
    installed ICU's data being the older), never in some third way."""
    apart = set()
    for c, before in READ_OTHERWISE_BEFORE.items():
        text = f"http://{c}x/"
        got = module_href(text)
        if got != ada_href(text):
            assert got == before, (c, got, before, ada_href(text))
            apart.add(c)
    return apart


def compared(texts):
    """The texts whose reading the two parsers must agree on: all but those
    holding a code point the two Unicode versions decide (about one in twenty
    with Unicode 15.0, none with 16.0)."""
    decided = unicode_decided()
    kept = [t for t in texts if not decided.intersection(t)]
    assert len(kept) > 0.9 * len(texts)
    return kept


def url_in(error):
    text = str(error)
    head = "Network error: error sending request for url ("
    assert text.startswith(head) and text.endswith(")"), text
    return text[len(head):-1]


def ada_href(text, base=None):
    try:
        return ada_url.URL(text, base).href if base is not None else ada_url.URL(text).href
    except ValueError:
        return None


def test_the_corpus_is_varied():
    texts = corpus()
    assert len(set(texts)) > 0.9 * len(texts)
    accepted = sum(ada_href(t) is not None for t in texts)
    # both outcomes are well represented
    assert 0.25 * len(texts) < accepted < 0.75 * len(texts)


def test_base_urls_parse_as_the_standard_says():
    mismatches = []
    for text in compared(corpus()):
        expected = ada_href(text)
        try:
            client = v.ClobClientSync(base_url=text, timeout_ms=0)
        except v.ApiError as e:
            assert str(e).startswith("URL error: "), (text, str(e))
            if expected is not None:
                mismatches.append((text, str(e), expected))
            continue
        if expected is None:
            mismatches.append((text, "accepted", "refused"))
            continue
        # the order-book ping fetches the base URL as it was read
        with pytest.raises(v.NetworkError) as info:
            client.health().ping()
        got = url_in(info.value)
        if got != redacted(expected):
            mismatches.append((text, got, redacted(expected)))
    assert not mismatches, "\n".join(repr(m) for m in mismatches[:40]) + f"\n{len(mismatches)} in all"


def test_route_paths_join_as_the_standard_says():
    """A catalogue route joins its path onto each accepted base URL; onto a
    URL with an opaque path ("mailto:x") nothing relative joins."""
    mismatches = []
    path = "/status"  # the catalogue's ping
    for text in compared(corpus()):
        if ada_href(text) is None:
            continue
        client = v.GammaSync(base_url=text, timeout_ms=0)
        expected = ada_href(path, text)
        with pytest.raises((v.NetworkError, v.ApiError)) as info:
            client.health().ping()
        message = str(info.value)
        if expected is None:
            ok = message == "URL error: relative URL with a cannot-be-a-base base"
            if not ok:
                mismatches.append((text, message, "cannot-be-a-base"))
        elif not message.startswith("Network error: ") or url_in(info.value) != redacted(expected):
            mismatches.append((text, message, redacted(expected)))
    assert not mismatches, "\n".join(repr(m) for m in mismatches[:40]) + f"\n{len(mismatches)} in all"
