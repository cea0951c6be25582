"""The catalogue client classes (the roots and their nine sub-APIs, each
with its blocking twin): registration, construction, accessors, signatures,
the request every method sends, the records it returns, and the errors
raised at the call or by the service."""
from __future__ import annotations

import asyncio
import json
import random
import threading
import time

import pytest

import _veltrane as v
from fakes import Reply
from fakes import gamma_data

ATTRS = ("status", "code", "retryable", "trace_id", "parameter", "retry_after")

# Registration order: the two roots, the nine awaitable sub-APIs, then their
# blocking twins in the same order.
CLIENT_CLASSES = ["Gamma", "GammaSync", "GammaMarkets", "GammaEvents", "GammaSeries",
                  "GammaTags", "GammaComments", "GammaSports", "GammaSearch", "GammaUser",
                  "GammaHealth", "GammaMarketsSync", "GammaEventsSync", "GammaSeriesSync",
                  "GammaTagsSync", "GammaCommentsSync", "GammaSportsSync", "GammaSearchSync",
                  "GammaUserSync", "GammaHealthSync"]
SUB_API_CLASSES = CLIENT_CLASSES[2:]

# accessor -> sub-API class of the awaitable root, in the roots' method order
ACCESSORS = {"markets": "GammaMarkets", "events": "GammaEvents", "series": "GammaSeries",
             "tags": "GammaTags", "comments": "GammaComments", "sports": "GammaSports",
             "search": "GammaSearch", "user": "GammaUser", "health": "GammaHealth"}
ROOT_METHODS = dict.fromkeys(ACCESSORS, "")
MARKET_METHODS = {
    "get": "id, *, include_tag=None",
    "get_by_slug": "slug, *, include_tag=None",
    "list": "*, limit=None, offset=None, order=None, ascending=None, id=None, slug=None, "
            "clob_token_ids=None, condition_ids=None, liquidity_num_min=None, "
            "liquidity_num_max=None, volume_num_min=None, volume_num_max=None, tag_id=None, "
            "related_tags=None, closed=None, open=None, archived=None",
    "tags": "id",
}
EVENT_METHODS = {
    "list": "*, limit=None, offset=None, order=None, ascending=None, id=None, slug=None, "
            "tag_id=None, tag_slug=None, active=None, archived=None, featured=None, "
            "closed=None, liquidity_min=None, liquidity_max=None, volume_min=None, "
            "volume_max=None",
    "get": "id, *, include_chat=None, include_template=None",
    "get_by_slug": "slug, *, include_chat=None, include_template=None",
    "tags": "id",
    "tweet_count": "id",
    "comment_count": "id",
}
SEARCH_METHODS = {
    "public_search": "query, *, limit_per_type=None, page=None, cache=None, events_status=None, "
                     "events_tag=None, keep_closed_markets=None, sort=None, search_tags=None, "
                     "search_profiles=None",
}

SERIES_METHODS = {
    "list": "*, limit=None, offset=None, ascending=None, closed=None, slug=None, "
            "include_chat=None, recurrence=None",
    "get": "id, *, include_chat=None",
}
TAG_METHODS = {
    "list": "*, limit=None, offset=None, order=None, ascending=None, include_template=None, "
            "is_carousel=None",
    "get": "id",
    "get_by_slug": "slug",
    "get_related": "id, *, omit_empty=None, status=None",
    "get_related_by_slug": "slug, *, omit_empty=None, status=None",
}
COMMENT_METHODS = {
    "list": "*, limit=None, offset=None, order=None, ascending=None, parent_entity_type=None, "
            "parent_entity_id=None, get_positions=None, holders_only=None",
    "get": "id",
    "by_user": "address",
}
SPORT_METHODS = {
    "list": "",
    "market_types": "",
    "list_teams": "*, limit=None, offset=None, order=None, ascending=None, league=None, "
                  "name=None, abbreviation=None",
}
USER_METHODS = {"get": "address"}
HEALTH_METHODS = {"ping": ""}

MARKETS = gamma_data.make_markets(3, seed=5)
EVENTS = gamma_data.make_events(2, seed=7)
TAGS = gamma_data.make_tags(random.Random(3), 2)
SEARCH = gamma_data.search_answer()
SERIES = [{"id": "31", "slug": "weekly-rates", "title": "Weekly rates", "active": True,
           "closed": False, "archived": False, "tags": ["rates"], "events": [],
           "recurrence": "weekly", "volume": 1250.5},
          {"id": "32", "slug": "daily-weather", "title": "Daily weather", "active": True,
           "closed": True, "archived": False, "tags": [], "events": []}]
RELATED = [{"id": "r1", "tagID": 4, "relatedTagID": 9, "rank": 1},
           {"id": "r2", "tagID": 4, "relatedTagID": 12, "rank": 2}]
COMMENTS = [{"id": "c1", "body": "first", "parentEntityType": "Event", "parentEntityID": 7,
             "userAddress": "0xabc", "reactions": []},
            {"id": "c2", "body": "second", "reactions": []}]
SPORTS = [{"id": 1, "sport": "cricket", "image": "https://img.invalid/c.png"},
          {"id": 2, "sport": "rowing"}]
TEAMS = [{"id": 10, "name": "Harbour", "league": "coastal", "abbreviation": "HBR"},
         {"id": 11, "name": "Ridge", "league": "coastal", "abbreviation": "RDG"}]
PROFILE = {"proxyWallet": "0xabc", "name": "harbour-watcher", "takerTier": 2,
           "takerTierName": "silver", "weightedVolume": 1200.0, "users": []}


class Twin:
    """One root of either kind; `call` runs a method to its result."""

    def __init__(self, kind: str, url: str) -> None:
        self.kind = kind
        self.root = (v.Gamma if kind == "async" else v.GammaSync)(base_url=url)

    def call(self, api: str, method: str, *args, **kwargs):
        bound = getattr(getattr(self.root, api)(), method)
        if self.kind == "sync":
            return bound(*args, **kwargs)

        async def run():
            fut = bound(*args, **kwargs)
            assert isinstance(fut, asyncio.Future)
            return await fut
        return asyncio.run(run())


@pytest.fixture(params=["async", "sync"])
def twin(request, fake):
    return Twin(request.param, fake.url)


def _sub(kind: str, api: str):
    return getattr((v.Gamma if kind == "async" else v.GammaSync)(), api)()


# ------------------------------------------------------------ registration

def test_classes_are_registered_in_order_between_the_record_and_order_book_classes():
    names = list(v.__all__)
    start = names.index("Gamma")
    assert names[start:start + len(CLIENT_CLASSES)] == CLIENT_CLASSES
    assert names.index("ServerTimeResponse") < start < names.index("ClobClient")
    for name in CLIENT_CLASSES:
        cls = getattr(v, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == cls.__qualname__ == name
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})


@pytest.mark.parametrize("name", SUB_API_CLASSES)
def test_sub_api_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError) as e:
        getattr(v, name)()
    assert str(e.value) == f"cannot create 'builtins.{name}' instances"


@pytest.mark.parametrize("cls, methods", [
    (v.Gamma, ROOT_METHODS), (v.GammaSync, ROOT_METHODS),
    (v.GammaMarkets, MARKET_METHODS), (v.GammaMarketsSync, MARKET_METHODS),
    (v.GammaEvents, EVENT_METHODS), (v.GammaEventsSync, EVENT_METHODS),
    (v.GammaSearch, SEARCH_METHODS), (v.GammaSearchSync, SEARCH_METHODS),
    (v.GammaSeries, SERIES_METHODS), (v.GammaSeriesSync, SERIES_METHODS),
    (v.GammaTags, TAG_METHODS), (v.GammaTagsSync, TAG_METHODS),
    (v.GammaComments, COMMENT_METHODS), (v.GammaCommentsSync, COMMENT_METHODS),
    (v.GammaSports, SPORT_METHODS), (v.GammaSportsSync, SPORT_METHODS),
    (v.GammaUser, USER_METHODS), (v.GammaUserSync, USER_METHODS),
    (v.GammaHealth, HEALTH_METHODS), (v.GammaHealthSync, HEALTH_METHODS),
])
def test_methods_and_text_signatures(cls, methods):
    public = [n for n in vars(cls) if not n.startswith("_")]
    assert public == list(methods)  # the method table keeps its order
    for name, params in methods.items():
        method = getattr(cls, name)
        assert method.__doc__ is None
        assert method.__text_signature__ == (f"($self, {params})" if params else "($self)")


def test_root_documentation():
    for name in ("Gamma", "GammaSync"):
        cls = getattr(v, name)
        assert cls.__doc__ == ""
        assert cls.__text_signature__ == "(*, base_url=None, timeout_ms=None, pool_size=None)"
    for name in SUB_API_CLASSES:
        assert getattr(v, name).__doc__ is None


# ------------------------------------------------------------ construction

@pytest.mark.parametrize("root", ["Gamma", "GammaSync"])
@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((None,), {}, TypeError, "{root}.__new__() takes 0 positional arguments but 1 was given"),
    ((), {"x": 1}, TypeError, "{root}.__new__() got an unexpected keyword argument 'x'"),
    ((), {"base_url": 5}, TypeError, "argument 'base_url': 'int' object is not an instance of 'str'"),
    ((), {"timeout_ms": "5"}, TypeError, "argument 'timeout_ms': *"),
    ((), {"pool_size": -1}, OverflowError, None),
    ((), {"base_url": ""}, v.ApiError, "URL error: relative URL without a base"),
    # each refusal names the part at fault: a host, a port, the whole text
    ((), {"base_url": "http://a|b.com/~u_x"}, v.ApiError, "URL error: invalid domain character"),
    ((), {"base_url": "http://1.2.3.256/"}, v.ApiError, "URL error: invalid IPv4 address"),
    ((), {"base_url": "http://[::1%25eth0]/"}, v.ApiError, "URL error: invalid IPv6 address"),
    ((), {"base_url": "http://\x80gamma.example/"}, v.ApiError, "URL error: invalid international domain name"),
    ((), {"base_url": "http://u@/"}, v.ApiError, "URL error: empty host"),
    ((), {"base_url": "http://h_~:8 0/a b"}, v.ApiError, "URL error: invalid port number"),
    ((), {"base_url": "htt p://h/"}, v.ApiError, "URL error: relative URL without a base"),
])
def test_constructor_errors(root, args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        getattr(v, root)(*args, **kwargs)
    text = str(e.value)
    if message is None:
        assert not text.startswith("argument")
    elif message.endswith("*"):
        assert text.startswith(message[:-1].format(root=root))
    else:
        assert text == message.format(root=root)
    if isinstance(e.value, v.VeltraneError):
        assert type(e.value) is exc
        for attr in ATTRS:
            assert getattr(e.value, attr) is None


@pytest.mark.parametrize("root, suffix", [(v.Gamma, ""), (v.GammaSync, "Sync")])
def test_accessors_return_new_sub_api_objects(root, suffix, fake):
    client = root(base_url=fake.url, timeout_ms=True, pool_size=0)
    for accessor, name in ACCESSORS.items():
        sub = getattr(v, name + suffix)
        a, b = getattr(client, accessor)(), getattr(client, accessor)()
        assert type(a) is sub and type(b) is sub and a is not b
        with pytest.raises(TypeError):
            getattr(client, accessor)(1)
    assert fake.requests() == []


def test_sub_api_outlives_its_root(fake):
    fake.script("/events/9/tweet-count", Reply(200, {"count": 3}))
    events = v.GammaSync(base_url=fake.url).events()  # the root is gone at once
    assert events.tweet_count("9").count == 3


# ---------------------------------------------------------- every request

ROUTES = [
    # api, method, args, kwargs, path, raw query, answer, result class, list?
    ("markets", "get", ("123",), {}, "/markets/123", "", MARKETS[0], "Market", False),
    ("markets", "get", ("123",), {"include_tag": False}, "/markets/123", "include_tag=false",
     MARKETS[0], "Market", False),
    ("markets", "get_by_slug", ("a/b c",), {"include_tag": True}, "/markets/slug/a%2Fb%20c",
     "include_tag=true", MARKETS[1], "Market", False),
    ("markets", "list", (), {}, "/markets", "", MARKETS, "Market", True),
    ("markets", "list", (), {"volume_num_max": 9.5, "limit": 0, "offset": True, "order": "a,b",
                             "ascending": False, "id": (3, 1, 3), "slug": ["s"],
                             "clob_token_ids": [], "condition_ids": ["0xc"],
                             "liquidity_num_min": 5, "tag_id": -2, "related_tags": True,
                             "closed": True, "open": True, "archived": False},
     "/markets", "limit=0&offset=1&order=a%2Cb&ascending=false&id=3&id=1&id=3&slug=s"
     "&condition_ids=0xc&liquidity_num_min=5&volume_num_max=9.5&tag_id=-2&related_tags=true"
     "&closed=true&closed=false&archived=false", [], "Market", True),
    ("markets", "list", (), {"open": False}, "/markets", "closed=true", [], "Market", True),
    ("markets", "list", (), {"closed": False, "open": False, "limit": None, "order": None},
     "/markets", "closed=false&closed=true", [], "Market", True),
    ("markets", "list", (), {"id": [], "slug": [], "tag_id": True}, "/markets", "tag_id=1", [],
     "Market", True),
    ("markets", "tags", ("77",), {}, "/markets/77/tags", "", TAGS, "Tag", True),
    ("events", "list", (), {}, "/events", "", EVENTS, "Event", True),
    ("events", "list", (), {"volume_max": 1e6, "limit": 2, "offset": 4, "order": "",
                            "ascending": True, "id": [], "slug": ["x", "y"], "tag_id": 5,
                            "tag_slug": "sports", "active": True, "archived": False,
                            "featured": False, "closed": False, "liquidity_min": 0.25,
                            "liquidity_max": 10, "volume_min": 0},
     "/events", "limit=2&offset=4&order=&ascending=true&slug=x&slug=y&tag_id=5&tag_slug=sports"
     "&active=true&archived=false&featured=false&closed=false&liquidity_min=0.25"
     "&liquidity_max=10&volume_min=0&volume_max=1000000", [], "Event", True),
    ("events", "get", ("20000",), {}, "/events/20000", "", EVENTS[0], "Event", False),
    ("events", "get", ("20000",), {"include_template": True, "include_chat": False},
     "/events/20000", "include_chat=false&include_template=true", EVENTS[0], "Event", False),
    ("events", "get_by_slug", ("s",), {"include_template": True}, "/events/slug/s",
     "include_template=true", EVENTS[1], "Event", False),
    ("events", "get", (), {"id": "903", "include_chat": True}, "/events/903",
     "include_chat=true", EVENTS[0], "Event", False),
    ("events", "tags", ("4",), {}, "/events/4/tags", "", [], "Tag", True),
    ("events", "tweet_count", ("",), {}, "/events//tweet-count", "", {"count": 1},
     "CountResponse", False),
    ("events", "tweet_count", ("4",), {}, "/events/4/tweet-count", "", {"count": 7},
     "CountResponse", False),
    ("events", "comment_count", ("4",), {}, "/events/4/comments/count", "", {"count": 0},
     "CountResponse", False),
    ("search", "public_search", ("btc",), {"sort": "volume", "page": 2, "events_tag": [7, 9],
                                           "cache": True},
     "/public-search", "q=btc&page=2&cache=true&events_tag=7&events_tag=9&sort=volume",
     SEARCH, "SearchResponse", False),
    ("search", "public_search", ("",), {"events_tag": []}, "/public-search", "q=", SEARCH,
     "SearchResponse", False),
    ("search", "public_search", (), {"query": "x", "search_profiles": False, "search_tags": True,
                                     "keep_closed_markets": -5, "events_status": "active",
                                     "limit_per_type": 4294967295, "cache": False},
     "/public-search", "q=x&limit_per_type=4294967295&cache=false&events_status=active"
     "&keep_closed_markets=-5&search_tags=true&search_profiles=false", SEARCH,
     "SearchResponse", False),
    ("series", "list", (), {}, "/series", "", SERIES, "SeriesData", True),
    ("series", "list", (), {"recurrence": "weekly", "closed": True, "limit": 4294967295,
                            "ascending": False, "offset": 0, "slug": ("a", "b"),
                            "include_chat": False},
     "/series", "limit=4294967295&offset=0&ascending=false&closed=true&slug=a&slug=b"
     "&include_chat=false&recurrence=weekly", [], "SeriesData", True),
    ("series", "list", (), {"slug": [], "recurrence": None}, "/series", "", [], "SeriesData",
     True),
    ("series", "get", ("31",), {}, "/series/31", "", SERIES[0], "SeriesData", False),
    ("series", "get", (), {"id": "é/ x", "include_chat": False}, "/series/%C3%A9%2F%20x",
     "include_chat=false", SERIES[0], "SeriesData", False),
    ("series", "get", ("",), {}, "/series/", "", SERIES[1], "SeriesData", False),
    ("tags", "list", (), {}, "/tags", "", TAGS, "Tag", True),
    ("tags", "list", (), {"is_carousel": True, "include_template": False, "ascending": True,
                          "order": "label", "offset": 3, "limit": True},
     "/tags", "limit=1&offset=3&order=label&ascending=true&include_template=false"
     "&is_carousel=true", [], "Tag", True),
    ("tags", "get", ("12",), {}, "/tags/12", "", TAGS[0], "Tag", False),
    ("tags", "get_by_slug", (), {"slug": "rates"}, "/tags/slug/rates", "", TAGS[1], "Tag",
     False),
    ("tags", "get_related", ("4",), {"status": "active", "omit_empty": False},
     "/tags/4/related-tags", "omit_empty=false&status=active", RELATED, "RelatedTag", True),
    ("tags", "get_related", ("4",), {"status": None}, "/tags/4/related-tags", "", [],
     "RelatedTag", True),
    ("tags", "get_related_by_slug", ("a b",), {"omit_empty": True},
     "/tags/slug/a%20b/related-tags", "omit_empty=true", RELATED, "RelatedTag", True),
    ("comments", "list", (), {}, "/comments", "", COMMENTS, "Comment", True),
    ("comments", "list", (), {"holders_only": True, "limit": 5}, "/comments",
     "limit=5&holders_only=true", [], "Comment", True),
    ("comments", "list", (), {"get_positions": False, "parent_entity_id": -7,
                              "parent_entity_type": "event", "ascending": False, "order": "x",
                              "offset": 2, "limit": 0},
     "/comments", "limit=0&offset=2&order=x&ascending=false&parent_entity_type=Event"
     "&parent_entity_id=-7&get_positions=false", [], "Comment", True),
    ("comments", "list", (), {"parent_entity_type": "Series"}, "/comments",
     "parent_entity_type=Series", [], "Comment", True),
    ("comments", "list", (), {"parent_entity_type": "perpsasset"}, "/comments",
     "parent_entity_type=PerpsAsset", [], "Comment", True),
    ("comments", "get", ("12",), {}, "/comments/12", "", COMMENTS, "Comment", True),
    ("comments", "get", ("a/b c",), {}, "/comments/a%2Fb%20c", "", [], "Comment", True),
    ("comments", "by_user", ("0xAbC",), {}, "/comments/user_address/0xAbC", "", COMMENTS,
     "Comment", True),
    ("sports", "list", (), {}, "/sports", "", SPORTS, "SportMetadata", True),
    ("sports", "list_teams", (), {}, "/teams", "", TEAMS, "Team", True),
    ("sports", "list_teams", (), {"abbreviation": [], "name": ("b", "a"), "league": ["nba"],
                                  "ascending": True, "order": "name", "offset": 1,
                                  "limit": 10},
     "/teams", "limit=10&offset=1&order=name&ascending=true&league=nba&name=b&name=a", [],
     "Team", True),
    ("user", "get", ("0xAbC",), {}, "/public-profile", "address=0xAbC", PROFILE,
     "UserResponse", False),
    ("user", "get", (), {"address": "a b&c"}, "/public-profile", "address=a+b%26c", PROFILE,
     "UserResponse", False),
]


@pytest.mark.parametrize("api, method, args, kwargs, path, query, answer, cls, many", ROUTES,
                         ids=[f"{r[0]}.{r[1]}-{i}" for i, r in enumerate(ROUTES)])
def test_every_method(twin, fake, api, method, args, kwargs, path, query, answer, cls, many):
    fake.script(path, Reply(200, answer))
    result = twin.call(api, method, *args, **kwargs)
    if many:
        assert type(result) is list and len(result) == len(answer)
        assert all(type(r) is getattr(v, cls) for r in result)
        assert [r.to_dict()["id"] for r in result] == [a["id"] for a in answer]
    else:
        assert type(result) is getattr(v, cls)
    [rec] = fake.requests()
    assert (rec.method, rec.path, rec.raw_query) == ("GET", path, query)
    assert rec.body == b""


def test_records_read_as_sent(twin, fake):
    fake.script("/markets", Reply(200, MARKETS))
    fake.script("/events/20001", Reply(200, EVENTS[1]))
    fake.script("/public-search", Reply(200, SEARCH))
    fake.script("/events/1/comments/count", Reply(200, {"count": 12, "extra": "skipped"}))
    markets = twin.call("markets", "list")
    assert [m.question for m in markets] == [m["question"] for m in MARKETS]
    assert markets[0].condition_id == MARKETS[0]["conditionId"]
    event = twin.call("events", "get", "20001")
    assert (event.id, event.title, event.slug) == ("20001", EVENTS[1]["title"], EVENTS[1]["slug"])
    assert [m["id"] for m in event.markets] == [m["id"] for m in EVENTS[1]["markets"]]
    found = twin.call("search", "public_search", "q")
    assert [e["id"] for e in found.events] == [e["id"] for e in SEARCH["events"]]
    assert found.profiles[0]["name"] == "harbour-watcher" and found.profiles[1] is None
    count = twin.call("events", "comment_count", "1")
    assert count.count == 12
    assert str(count) == '{"count":12}'


# ------------------------------------------------------------------ errors

@pytest.mark.parametrize("api, method, args, path", [
    ("markets", "get", ("404",), "/markets/404"),
    ("events", "list", (), "/events"),
    ("search", "public_search", ("x",), "/public-search"),
])
@pytest.mark.parametrize("reply, cls, message", [
    (Reply(404, {"error": "not found"}), v.ApiError, "API error: 404 - not found"),
    (Reply(400, {"message": "bad limit"}), v.ValidationError, "Validation error: bad limit"),
    # A body that breaks off counts as the empty body: the status still decides.
    (Reply(503, {"error": "down"}, cut=True), v.ApiError, "API error: 503 - "),
    (Reply(400, {"message": "bad limit"}, cut=True), v.ValidationError, "Validation error: "),
])
def test_service_errors_are_mapped(twin, fake, api, method, args, path, reply, cls, message):
    fake.script(path, reply)
    with pytest.raises(v.VeltraneError) as e:
        twin.call(api, method, *args)
    assert type(e.value) is cls
    assert str(e.value) == message
    for attr in ATTRS:
        assert getattr(e.value, attr) is None
    assert len(fake.requests()) == 1


@pytest.mark.parametrize("text", ["market", "", "events", "ＥVENT"])
def test_unknown_parent_entity_type_is_refused_inside_the_request(twin, fake, text):
    """Any text passes the call; the kind is matched when the request runs,
    so the refusal comes when the call is awaited (or from the blocking
    call) and nothing is sent."""
    with pytest.raises(ValueError) as e:
        twin.call("comments", "list", parent_entity_type=text, limit=1)
    assert type(e.value) is ValueError
    assert str(e.value) == (f"invalid value '{text}', expected one of: "
                            "EVENT, SERIES, PERPSASSET")
    assert fake.requests() == []


async def test_unknown_parent_entity_type_is_raised_by_await_not_by_the_call(fake):
    fut = v.Gamma(base_url=fake.url).comments().list(parent_entity_type="market")
    assert isinstance(fut, asyncio.Future)
    with pytest.raises(ValueError):
        await fut
    assert fake.requests() == []


@pytest.mark.parametrize("answer", [
    {"soccer": ["moneyline", "totals"], "cricket": {"b": 1, "a": [None, True, 1.5]}},
    [], ["x", 3, None], "text", 12,
])
def test_market_types_are_plain_data(twin, fake, answer):
    fake.script("/sports/market-types", Reply(200, json.dumps(answer).encode()))
    result = twin.call("sports", "market_types")
    assert result == answer
    if isinstance(answer, dict):
        assert list(result) == sorted(answer)
        assert list(result["cricket"]) == ["a", "b"]
    [rec] = fake.requests()
    assert (rec.method, rec.path, rec.raw_query) == ("GET", "/sports/market-types", "")


@pytest.mark.parametrize("method", ["list", "market_types"])
@pytest.mark.parametrize("kind", ["async", "sync"])
def test_methods_without_parameters_refuse_arguments(kind, method):
    with pytest.raises(TypeError):
        getattr(_sub(kind, "sports"), method)(1)
    with pytest.raises(TypeError):
        _sub(kind, "health").ping(limit=1)


@pytest.mark.parametrize("body", [b"", b"not json", b'{"ok":true}'])
def test_ping_measures_a_2xx_answer_whatever_its_body(twin, fake, body):
    fake.script("/status", Reply(200, body))
    seconds = twin.call("health", "ping")
    assert type(seconds) is float and 0.0 <= seconds < 5.0
    [rec] = fake.requests()
    assert (rec.method, rec.path, rec.raw_query) == ("GET", "/status", "")


def test_ping_joins_the_absolute_status_path(fake):
    fake.script("/status", Reply(200, b"ok"))
    v.GammaSync(base_url=fake.url + "/some/prefix/").health().ping()
    assert [r.path for r in fake.requests()] == ["/status"]


@pytest.mark.parametrize("reply, cls, message", [
    (Reply(404, {"error": "nope"}), v.ApiError, "API error: 404 - nope"),
    (Reply(429, {"error": "slow down"}), v.RateLimitError, None),
    (Reply(503, b"down"), v.ApiError, None),
    (Reply(503, b"down", cut=True), v.ApiError, "API error: 503 - "),
])
def test_ping_error_answers_are_mapped_and_not_retried(twin, fake, reply, cls, message):
    fake.script("/status", reply)
    with pytest.raises(v.VeltraneError) as e:
        twin.call("health", "ping")
    assert type(e.value) is cls
    if message is not None:
        assert str(e.value) == message
    for attr in ATTRS:
        assert getattr(e.value, attr) is None
    assert len(fake.requests()) == 1


def test_a_ping_429_pauses_no_other_call(fake):
    fake.script("/status", Reply(429, {"error": "slow down"}))
    fake.script("/tags/1", Reply(200, TAGS[0]))
    root = v.GammaSync(base_url=fake.url)
    with pytest.raises(v.RateLimitError):
        root.health().ping()
    start = time.perf_counter()
    assert root.tags().get("1").to_dict()["id"] == TAGS[0]["id"]
    assert time.perf_counter() - start < 0.5


def test_ping_network_failure(twin, fake):
    fake.script("/status", Reply(200, b"", drop=True))
    with pytest.raises(v.VeltraneError) as e:
        twin.call("health", "ping")
    assert str(e.value).startswith("Network error: ")
    for attr in ATTRS:
        assert getattr(e.value, attr) is None


def test_count_without_count_is_a_decoding_error(twin, fake):
    fake.script("/events/1/tweet-count", Reply(200, {"n": 1}))
    with pytest.raises(v.ApiError):
        twin.call("events", "tweet_count", "1")


async def test_awaitable_error_is_raised_by_await_not_by_the_call(fake):
    fake.script("/events/1", Reply(404, {"error": "gone"}))
    fut = v.Gamma(base_url=fake.url).events().get("1")
    with pytest.raises(v.ApiError, match="API error: 404 - gone"):
        await fut


@pytest.mark.parametrize("kind", ["async", "sync"])
@pytest.mark.parametrize("api, method, name", [
    ("markets", "get", "id"), ("markets", "get_by_slug", "slug"), ("markets", "tags", "id"),
    ("events", "get", "id"), ("events", "get_by_slug", "slug"), ("events", "tags", "id"),
    ("events", "tweet_count", "id"), ("events", "comment_count", "id"),
    ("series", "get", "id"), ("tags", "get", "id"), ("tags", "get_by_slug", "slug"),
    ("tags", "get_related", "id"), ("tags", "get_related_by_slug", "slug"),
    ("comments", "get", "id"), ("comments", "by_user", "address"),
])
@pytest.mark.parametrize("segment", [".", ".."])
def test_dot_segments_are_refused_at_the_call(kind, api, method, name, segment, fake):
    """Escaped or not, "." and ".." would climb out of the route's path."""
    with pytest.raises(v.ValidationError) as e:
        getattr(_sub(kind, api), method)(segment)
    assert str(e.value) == f'Validation error: {name} must not be "." or ".."'
    assert e.value.__cause__ is None
    for attr in ATTRS:
        assert getattr(e.value, attr) is None
    assert fake.requests() == []


ARGUMENT_ERRORS = [
    # api, method, args, kwargs, exception, message ({c} is the class name)
    ("markets", "get", (), {}, TypeError, "{c}.get() missing 1 required positional argument: 'id'"),
    ("markets", "get", ("1",), {"id": "1"}, TypeError,
     "{c}.get() got multiple values for argument 'id'"),
    ("markets", "get", ("1",), {"include": True}, TypeError,
     "{c}.get() got an unexpected keyword argument 'include'"),
    ("markets", "get", (123,), {}, TypeError,
     "argument 'id': 'int' object is not an instance of 'str'"),
    ("markets", "get", (None,), {}, TypeError,
     "argument 'id': 'None' is not an instance of 'str'"),
    ("markets", "list", (1,), {}, TypeError,
     "{c}.list() takes 0 positional arguments but 1 was given"),
    ("markets", "list", (), {"limit": 2**32}, OverflowError,
     "out of range integral type conversion attempted"),
    ("markets", "list", (), {"limit": -1}, OverflowError, None),
    ("markets", "list", (), {"limit": 1.5}, TypeError, "argument 'limit': *"),
    ("markets", "list", (), {"order": 5, "limit": "x"}, TypeError, "argument 'limit': *"),
    ("markets", "list", (), {"order": ["a"]}, TypeError,
     "argument 'order': 'list' object is not an instance of 'str'"),
    ("markets", "list", (), {"slug": "abc"}, TypeError,
     "argument 'slug': Can't extract `str` to `Vec`"),
    ("markets", "list", (), {"slug": {"a"}}, TypeError,
     "argument 'slug': 'set' object is not an instance of 'Sequence'"),
    ("markets", "list", (), {"id": [1, "2"]}, TypeError, "argument 'id': *"),
    ("markets", "list", (), {"ascending": 1}, TypeError,
     "argument 'ascending': 'int' object is not an instance of 'bool'"),
    ("markets", "get", ("512", True), {}, TypeError,
     "{c}.get() takes 1 positional arguments but 2 were given"),
    ("markets", "get", (5,), {"include_tag": 1}, TypeError,
     "argument 'id': 'int' object is not an instance of 'str'"),
    ("events", "list", (), {"liquidity_min": "1"}, TypeError, "argument 'liquidity_min': *"),
    ("events", "list", (), {"id": 12}, TypeError,
     "argument 'id': 'int' object is not an instance of 'Sequence'"),
    ("events", "list", (), {"tag_id": 2**63}, OverflowError, None),
    ("events", "list", (), {"closed": 0}, TypeError,
     "argument 'closed': 'int' object is not an instance of 'bool'"),
    ("events", "list", (), {"tag_slug": 5, "limit": "a"}, TypeError, "argument 'limit': *"),
    ("events", "get", ("903",), {"include_chat": 1}, TypeError,
     "argument 'include_chat': 'int' object is not an instance of 'bool'"),
    ("events", "tweet_count", (), {}, TypeError,
     "{c}.tweet_count() missing 1 required positional argument: 'id'"),
    ("search", "public_search", (), {}, TypeError,
     "{c}.public_search() missing 1 required positional argument: 'query'"),
    ("search", "public_search", ("x", 10), {}, TypeError,
     "{c}.public_search() takes 1 positional arguments but 2 were given"),
    ("search", "public_search", (None,), {}, TypeError,
     "argument 'query': 'None' is not an instance of 'str'"),
    ("search", "public_search", ("x",), {"cache": 1}, TypeError,
     "argument 'cache': 'int' object is not an instance of 'bool'"),
    ("search", "public_search", ("x",), {"events_tag": "7"}, TypeError,
     "argument 'events_tag': Can't extract `str` to `Vec`"),
    ("search", "public_search", ("x",), {"keep_closed_markets": 2**31}, OverflowError, None),
    ("search", "public_search", ("x",), {"keep_closed_markets": -2**31 - 1}, OverflowError, None),
    ("search", "public_search", ("x",), {"sort": 1, "page": 1.5}, TypeError,
     "argument 'page': *"),
    ("series", "get", (12,), {}, TypeError,
     "argument 'id': 'int' object is not an instance of 'str'"),
    ("series", "get", ("1",), {"include_chat": 1}, TypeError,
     "argument 'include_chat': 'int' object is not an instance of 'bool'"),
    ("series", "list", ("x",), {}, TypeError,
     "{c}.list() takes 0 positional arguments but 1 was given"),
    ("series", "list", (), {"slug": "a"}, TypeError,
     "argument 'slug': Can't extract `str` to `Vec`"),
    ("series", "list", (), {"recurrence": 5, "offset": "x"}, TypeError, "argument 'offset': *"),
    ("series", "list", (), {"limit": 2**32}, OverflowError,
     "out of range integral type conversion attempted"),
    ("tags", "get", (12,), {}, TypeError,
     "argument 'id': 'int' object is not an instance of 'str'"),
    ("tags", "get_by_slug", (), {}, TypeError,
     "{c}.get_by_slug() missing 1 required positional argument: 'slug'"),
    ("tags", "get_related", ("1",), {"omit_empty": 0}, TypeError,
     "argument 'omit_empty': 'int' object is not an instance of 'bool'"),
    ("tags", "get_related_by_slug", ("s",), {"status": 3}, TypeError,
     "argument 'status': 'int' object is not an instance of 'str'"),
    ("tags", "list", (), {"ascending": 1}, TypeError,
     "argument 'ascending': 'int' object is not an instance of 'bool'"),
    ("tags", "list", (), {"order": 5, "limit": "x"}, TypeError, "argument 'limit': *"),
    ("comments", "list", (5,), {}, TypeError,
     "{c}.list() takes 0 positional arguments but 1 was given"),
    ("comments", "get", ("1", "2"), {"bad": 1}, TypeError,
     "{c}.get() takes 1 positional arguments but 2 were given"),
    ("comments", "get", (), {}, TypeError,
     "{c}.get() missing 1 required positional argument: 'id'"),
    ("comments", "get", ("1",), {"id": "2"}, TypeError,
     "{c}.get() got multiple values for argument 'id'"),
    ("comments", "get", (None,), {}, TypeError,
     "argument 'id': 'None' is not an instance of 'str'"),
    ("comments", "by_user", (b"0x1",), {}, TypeError,
     "argument 'address': 'bytes' object is not an instance of 'str'"),
    ("comments", "list", (), {"parent_entity_type": 5}, TypeError,
     "argument 'parent_entity_type': 'int' object is not an instance of 'str'"),
    ("comments", "list", (), {"parent_entity_id": 2**63}, OverflowError, None),
    ("comments", "list", (), {"order": ["a"]}, TypeError,
     "argument 'order': 'list' object is not an instance of 'str'"),
    ("comments", "list", (), {"Limit": 1}, TypeError,
     "{c}.list() got an unexpected keyword argument 'Limit'"),
    ("sports", "list_teams", (1,), {}, TypeError,
     "{c}.list_teams() takes 0 positional arguments but 1 was given"),
    ("sports", "list_teams", (), {"league": "nba"}, TypeError,
     "argument 'league': Can't extract `str` to `Vec`"),
    ("sports", "list_teams", (), {"name": ["a", 1]}, TypeError, "argument 'name': *"),
    ("sports", "list_teams", (), {"abbreviation": 5, "limit": "x"}, TypeError,
     "argument 'limit': *"),
    ("sports", "list_teams", (), {"ascending": 1}, TypeError,
     "argument 'ascending': 'int' object is not an instance of 'bool'"),
    ("sports", "list_teams", (), {"limit": -1}, OverflowError, None),
    ("user", "get", (), {}, TypeError,
     "{c}.get() missing 1 required positional argument: 'address'"),
    ("user", "get", (None,), {}, TypeError,
     "argument 'address': 'None' is not an instance of 'str'"),
]


@pytest.mark.parametrize("kind", ["async", "sync"])
@pytest.mark.parametrize("api, method, args, kwargs, exc, message", ARGUMENT_ERRORS)
def test_argument_errors_are_raised_at_the_call(kind, api, method, args, kwargs, exc, message,
                                                fake):
    """Raised by the call itself: no running loop is needed and nothing is sent."""
    with pytest.raises(exc) as e:
        getattr(_sub(kind, api), method)(*args, **kwargs)
    assert type(e.value) is exc
    text = str(e.value)
    cls = ACCESSORS[api] + ("Sync" if kind == "sync" else "")
    if message is None:
        assert not text.startswith("argument")
    else:
        message = message.format(c=cls)
        if message.endswith("*"):
            assert text.startswith(message[:-1])
        else:
            assert text == message
    assert fake.requests() == []


@pytest.mark.parametrize("call", [
    lambda g: g.markets().list(),
    lambda g: g.events().comment_count("1"),
    lambda g: g.search().public_search("x"),
    lambda g: g.comments().list(parent_entity_type="market"),
    lambda g: g.sports().market_types(),
    lambda g: g.health().ping(),
])
def test_awaitable_call_without_running_loop_raises_at_once(call, fake):
    with pytest.raises(RuntimeError, match="no running event loop"):
        call(v.Gamma(base_url=fake.url))
    assert fake.requests() == []


def test_foreign_receiver_is_refused():
    with pytest.raises(TypeError):
        v.GammaMarkets.get(v.GammaSync().markets(), "1")
    with pytest.raises(TypeError):
        v.GammaHealth.ping(v.GammaSync().health())
    with pytest.raises(TypeError):
        v.GammaSportsSync.market_types(v.GammaSync().series())
    with pytest.raises(TypeError):
        v.GammaSearchSync.public_search(5, "x")


def test_numpy_bools_are_accepted(fake):
    np = pytest.importorskip("numpy")
    fake.script("/public-search", Reply(200, SEARCH))
    v.GammaSync(base_url=fake.url).search().public_search("x", cache=np.bool_(True))
    [rec] = fake.requests()
    assert rec.raw_query == "q=x&cache=true"


# -------------------------------------------------------- awaitable and blocking

async def _requests(fake, path, n):
    for _ in range(200):
        if len(fake.requests(path)) >= n:
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"{n} requests to {path} never arrived")


async def test_a_call_never_awaited_still_sends_its_request(fake):
    fake.script("/events/1/tags", Reply(200, []))
    fut = v.Gamma(base_url=fake.url).events().tags("1")
    await _requests(fake, "/events/1/tags", 1)
    assert await asyncio.wait_for(fut, 5) == []


async def test_cancelled_calls_give_back_their_permits(fake):
    """Slow calls hold every permit of the client; cancelling them frees the
    permits for the next call at once, and nothing reaches the cancelled ones."""
    fake.script("/markets", Reply(200, [], delay=5.0))
    fake.script("/public-search", Reply(200, SEARCH))
    root = v.Gamma(base_url=fake.url)
    slow = [root.markets().list(limit=i) for i in range(4)]
    await _requests(fake, "/markets", 4)
    for fut in slow:
        fut.cancel()
    found = await asyncio.wait_for(root.search().public_search("x"), 3.0)
    assert type(found) is v.SearchResponse
    assert all(f.cancelled() for f in slow)


def test_blocking_calls_release_the_lock_and_run_together(fake):
    fake.script("/events", Reply(200, EVENTS, delay=1.0))
    events = v.GammaSync(base_url=fake.url).events()
    results, errors = [], []

    def call():
        try:
            results.append(events.list())
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(3)]
    for t in threads:
        t.start()
    # All three requests reach the service while every call still waits for
    # its answer: no call holds the lock or the object for the others.
    while len(fake.requests("/events")) < 3 and any(t.is_alive() for t in threads):
        time.sleep(0.01)
    assert len(fake.requests("/events")) == 3 and results == []
    for t in threads:
        t.join(10)
    assert errors == []
    assert [len(r) for r in results] == [len(EVENTS)] * 3
