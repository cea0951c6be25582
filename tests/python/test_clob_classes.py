"""The six order-book client classes: registration, construction, accessors,
signatures, and every argument error that a call raises before any request."""
from __future__ import annotations

import inspect
import weakref

import pytest

import _veltrane as v
from fakes import Reply

CLIENT_CLASSES = ["ClobClient", "ClobClientSync", "ClobMarkets", "ClobMarketsSync",
                  "ClobHealth", "ClobHealthSync"]
SUB_API_CLASSES = ["ClobMarkets", "ClobMarketsSync", "ClobHealth", "ClobHealthSync"]

MARKET_METHODS = {
    "get": "(condition_id)",
    "get_by_token_ids": "(token_ids)",
    "list": "()",
    "order_book": "(token_id)",
    "price": "(token_id, side)",
    "midpoint": "(token_id)",
    "prices_history": "(token_id)",
    "neg_risk": "(token_id)",
    "fee_rate": "(token_id)",
    "tick_size": "(token_id)",
    "spread": "(token_id)",
    "last_trade_price": "(token_id)",
    "simplified": "()",
    "sampling": "()",
    "sampling_simplified": "()",
    "calculate_price": "(token_id, side, amount)",
}
HEALTH_METHODS = {"ping": "()", "server_time": "()"}
ROOT_METHODS = {"markets": "()", "health": "()"}


# ------------------------------------------------------------ registration

def test_classes_are_registered_in_order_after_the_record_classes():
    names = list(v.__all__)
    start = names.index("ClobClient")
    assert names[start:start + 6] == CLIENT_CLASSES
    assert names.index("ServerTimeResponse") < start
    for name in CLIENT_CLASSES:
        cls = getattr(v, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == cls.__qualname__ == name


@pytest.mark.parametrize("name", CLIENT_CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(v, name),), {})


@pytest.mark.parametrize("name", SUB_API_CLASSES)
def test_sub_api_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError) as e:
        getattr(v, name)()
    assert str(e.value) == f"cannot create 'builtins.{name}' instances"


@pytest.mark.parametrize("cls, methods", [
    (v.ClobClient, ROOT_METHODS), (v.ClobClientSync, ROOT_METHODS),
    (v.ClobMarkets, MARKET_METHODS), (v.ClobMarketsSync, MARKET_METHODS),
    (v.ClobHealth, HEALTH_METHODS), (v.ClobHealthSync, HEALTH_METHODS),
])
def test_methods_and_text_signatures(cls, methods):
    public = [n for n in vars(cls) if not n.startswith("_")]
    assert sorted(public) == sorted(methods)
    if cls in (v.ClobMarkets, v.ClobMarketsSync):
        # The method table keeps its order.
        assert public == list(MARKET_METHODS)
    for name, sig in methods.items():
        method = getattr(cls, name)
        assert method.__doc__ is None
        params = sig[1:-1]
        assert method.__text_signature__ == (f"($self, {params})" if params else "($self)")
        assert str(inspect.signature(method)) == (f"(self, /, {params})" if params else "(self, /)")


def test_bound_method_signatures():
    markets = v.ClobClient().markets()
    for name, sig in MARKET_METHODS.items():
        assert str(inspect.signature(getattr(markets, name))) == sig
    assert str(inspect.signature(v.ClobClientSync().health().ping)) == "()"


def test_root_and_sub_api_documentation():
    for name in ("ClobClient", "ClobClientSync"):
        cls = getattr(v, name)
        assert cls.__doc__ == ""
        assert cls.__text_signature__ == "(*, base_url=None, timeout_ms=None, pool_size=None)"
        assert str(inspect.signature(cls)) == "(*, base_url=None, timeout_ms=None, pool_size=None)"
    for name in SUB_API_CLASSES:
        assert getattr(v, name).__doc__ is None


# ------------------------------------------------------------ construction

@pytest.mark.parametrize("root", ["ClobClient", "ClobClientSync"])
def test_constructor_defaults_send_nothing(root, fake):
    cls = getattr(v, root)
    cls()
    cls(base_url=None, timeout_ms=None, pool_size=None)
    cls(base_url=fake.url, timeout_ms=True, pool_size=0)
    assert fake.requests() == []


@pytest.mark.parametrize("root", ["ClobClient", "ClobClientSync"])
@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((None,), {}, TypeError, "{root}.__new__() takes 0 positional arguments but 1 was given"),
    (("a", "b"), {}, TypeError, "{root}.__new__() takes 0 positional arguments but 2 were given"),
    ((), {"x": 1}, TypeError, "{root}.__new__() got an unexpected keyword argument 'x'"),
    ((), {"baseurl": "x"}, TypeError,
     "{root}.__new__() got an unexpected keyword argument 'baseurl'"),
    ((), {"base_url": 5}, TypeError, "argument 'base_url': 'int' object is not an instance of 'str'"),
    ((), {"timeout_ms": "5"}, TypeError, "argument 'timeout_ms': *"),
    ((), {"pool_size": 1.5}, TypeError, "argument 'pool_size': *"),
    ((), {"timeout_ms": -1}, OverflowError, None),
    ((), {"pool_size": 2**64}, OverflowError, None),
    ((), {"base_url": ""}, v.ApiError, "URL error: relative URL without a base"),
    ((), {"base_url": "https://"}, v.ApiError, "URL error: empty host"),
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
        for attr in ("status", "code", "retryable", "trace_id", "parameter", "retry_after"):
            assert getattr(e.value, attr) is None


# ---------------------------------------------------------------- accessors

@pytest.mark.parametrize("root, markets, health", [
    (v.ClobClient, v.ClobMarkets, v.ClobHealth),
    (v.ClobClientSync, v.ClobMarketsSync, v.ClobHealthSync),
])
def test_accessors_return_new_sub_api_objects(root, markets, health):
    client = root()
    m1, m2 = client.markets(), client.markets()
    assert type(m1) is markets and type(m2) is markets and m1 is not m2
    assert type(client.health()) is health
    with pytest.raises(TypeError):
        client.markets(1)
    with pytest.raises(TypeError):
        client.health(x=1)


@pytest.mark.parametrize("make", [
    lambda: v.ClobClient(), lambda: v.ClobClientSync(),
    lambda: v.ClobClient().markets(), lambda: v.ClobClientSync().health(),
])
def test_instances_take_no_attributes(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_sub_api_outlives_its_root(fake):
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    markets = v.ClobClientSync(base_url=fake.url).markets()  # the root is gone at once
    assert markets.midpoint("t").mid == "0.5"


# ------------------------------------------------------- argument errors

def _markets(kind):
    return (v.ClobClient if kind == "async" else v.ClobClientSync)().markets()


ARGUMENT_ERRORS = [
    # method, args, kwargs, exception, message ({c} is the class name)
    ("order_book", (), {}, TypeError,
     "{c}.order_book() missing 1 required positional argument: 'token_id'"),
    ("order_book", ("a", "b"), {}, TypeError,
     "{c}.order_book() takes 1 positional arguments but 2 were given"),
    ("order_book", (), {"tokenid": "a"}, TypeError,
     "{c}.order_book() got an unexpected keyword argument 'tokenid'"),
    ("order_book", ("a",), {"token_id": "a"}, TypeError,
     "{c}.order_book() got multiple values for argument 'token_id'"),
    ("order_book", (5,), {}, TypeError,
     "argument 'token_id': 'int' object is not an instance of 'str'"),
    ("order_book", (None,), {}, TypeError,
     "argument 'token_id': 'None' is not an instance of 'str'"),
    ("tick_size", (b"x",), {}, TypeError,
     "argument 'token_id': 'bytes' object is not an instance of 'str'"),
    ("midpoint", (), {}, TypeError,
     "{c}.midpoint() missing 1 required positional argument: 'token_id'"),
    ("price", (), {}, TypeError,
     "{c}.price() missing 2 required positional arguments: 'token_id' and 'side'"),
    ("price", ("a", "BUY", "x"), {}, TypeError,
     "{c}.price() takes 2 positional arguments but 3 were given"),
    ("price", (5, None), {}, TypeError,
     "argument 'token_id': 'int' object is not an instance of 'str'"),
    ("price", ("a", None), {}, TypeError,
     "argument 'side': 'None' is not an instance of 'str'"),
    ("price", ("a", 1), {}, TypeError,
     "argument 'side': 'int' object is not an instance of 'str'"),
    ("calculate_price", (), {}, TypeError,
     "{c}.calculate_price() missing 3 required positional arguments: "
     "'token_id', 'side', and 'amount'"),
    ("calculate_price", ("a", "BUY"), {}, TypeError,
     "{c}.calculate_price() missing 1 required positional argument: 'amount'"),
    ("calculate_price", ("a", "BUY", 10), {}, TypeError,
     "argument 'amount': 'int' object is not an instance of 'str'"),
    ("calculate_price", ("a", "BUY", float("nan")), {}, TypeError,
     "argument 'amount': 'float' object is not an instance of 'str'"),
    ("get", (), {}, TypeError,
     "{c}.get() missing 1 required positional argument: 'condition_id'"),
    ("get", ("a", "b"), {}, TypeError, "{c}.get() takes 1 positional arguments but 2 were given"),
    ("get", (1,), {}, TypeError,
     "argument 'condition_id': 'int' object is not an instance of 'str'"),
    ("prices_history", (1.5,), {}, TypeError,
     "argument 'token_id': 'float' object is not an instance of 'str'"),
    ("get_by_token_ids", ("abc",), {}, TypeError, "argument 'token_ids': *"),
    ("get_by_token_ids", (["a", 1],), {}, TypeError,
     "argument 'token_ids': 'int' object is not an instance of 'str'"),
    ("get_by_token_ids", ([None],), {}, TypeError,
     "argument 'token_ids': 'None' is not an instance of 'str'"),
    ("get_by_token_ids", (None,), {}, TypeError,
     "argument 'token_ids': 'None' is not an instance of 'Sequence'"),
    ("get_by_token_ids", ((t for t in "ab"),), {}, TypeError,
     "argument 'token_ids': 'generator' object is not an instance of 'Sequence'"),
    ("get_by_token_ids", ({"a": 1},), {}, TypeError,
     "argument 'token_ids': 'dict' object is not an instance of 'Sequence'"),
    ("get_by_token_ids", (range(2),), {}, TypeError,
     "argument 'token_ids': 'int' object is not an instance of 'str'"),
    ("order_book", ("\ud800",), {}, UnicodeEncodeError, None),
    ("calculate_price", ("a", "b", "\udfff"), {}, UnicodeEncodeError, None),
    ("list", (1,), {}, TypeError, None),
    ("sampling", (), {"cursor": "x"}, TypeError, None),
]


@pytest.mark.parametrize("kind", ["async", "sync"])
@pytest.mark.parametrize("method, args, kwargs, exc, message", ARGUMENT_ERRORS)
def test_argument_errors_are_raised_at_the_call(kind, method, args, kwargs, exc, message, fake):
    """Raised by the call itself: no running loop is needed and nothing is sent."""
    markets = _markets(kind)
    with pytest.raises(exc) as e:
        getattr(markets, method)(*args, **kwargs)
    assert type(e.value) is exc
    cls = "ClobMarkets" if kind == "async" else "ClobMarketsSync"
    if message is not None:
        message = message.format(c=cls)
        if message.endswith("*"):
            assert str(e.value).startswith(message[:-1])
        else:
            assert str(e.value) == message
    if exc is UnicodeEncodeError:
        assert not str(e.value).startswith("argument")
    assert fake.requests() == []


@pytest.mark.parametrize("kind", ["async", "sync"])
@pytest.mark.parametrize("condition_id", [".", ".."])
def test_dot_segments_are_refused_before_any_request(kind, condition_id, fake):
    """Escaped or not, "." and ".." would climb out of "/markets/"."""
    with pytest.raises(v.ValidationError) as e:
        _markets(kind).get(condition_id)
    assert str(e.value) == 'Validation error: condition_id must not be "." or ".."'
    assert e.value.status is None
    assert fake.requests() == []


@pytest.mark.parametrize("call", [
    lambda c: c.markets().order_book("t"),
    lambda c: c.markets().price("t", "not-a-side"),
    lambda c: c.markets().list(),
    lambda c: c.health().ping(),
    lambda c: c.health().server_time(),
])
def test_awaitable_call_without_running_loop_raises_at_once(call, fake):
    with pytest.raises(RuntimeError, match="no running event loop"):
        call(v.ClobClient(base_url=fake.url))
    assert fake.requests() == []


def test_foreign_receiver_is_refused():
    sync_markets = v.ClobClientSync().markets()
    with pytest.raises(TypeError):
        v.ClobMarkets.order_book(sync_markets, "t")
    with pytest.raises(TypeError):
        v.ClobHealthSync.ping(5)
