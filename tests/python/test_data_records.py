"""The first-generation trading-data record objects, as the trading-data
client returns them from a loopback service: the key each attribute finds,
the held JSON (keys, value kinds, nulls, enumeration texts) and the text of
str and repr. The names and order of the attributes are in
test_bindings_module.DATA_RECORDS."""
from __future__ import annotations

import json

import pytest

import _veltrane as v
from fakes import Reply
from test_bindings_module import DATA_RECORDS

WALLET = "0xwallet"


@pytest.fixture
def api(fake):
    return v.DataApiSync(base_url=fake.url)


def answer(fake, path, body):
    fake.script(path, Reply(200, body))


def camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)


# ---------------------------------------------------------------- full answers

POSITION = {
    "proxyWallet": WALLET, "asset": "tok-1", "conditionId": "0xc1", "size": 10,
    "avgPrice": 0.25, "initialValue": 2.5, "grossInitialValue": 2.6, "entryFeesUsdc": 0.1,
    "currentValue": 3.0, "cashPnl": 0.5, "percentPnl": 20.0, "totalBought": 10.5,
    "realizedPnl": -1.5, "percentRealizedPnl": -3.0, "curPrice": 0.3, "redeemable": True,
    "mergeable": False, "title": "Will it?", "slug": "will-it", "icon": "https://i/1.png",
    "eventSlug": "event-1", "outcome": "Yes", "outcomeIndex": 1, "oppositeOutcome": "No",
    "oppositeAsset": "tok-2", "endDate": "2026-12-31", "negativeRisk": True,
}
CLOSED_POSITION = {
    "proxyWallet": WALLET, "asset": "tok-1", "conditionId": "0xc1", "avgPrice": 0.4,
    "totalBought": 12.0, "realizedPnl": 3.5, "curPrice": 1, "timestamp": 1700000000,
    "title": "Will it?", "slug": "will-it", "icon": "https://i/1.png", "eventSlug": "event-1",
    "outcome": "No", "outcomeIndex": 0, "oppositeOutcome": "Yes", "oppositeAsset": "tok-2",
    "endDate": "2026-12-31",
}
TRADE = {
    "proxyWallet": WALLET, "side": "SELL", "asset": "tok-1", "conditionId": "0xc1",
    "size": 5, "price": 0.5, "timestamp": 1700000001, "title": "Will it?", "slug": "will-it",
    "icon": "https://i/1.png", "eventSlug": "event-1", "outcome": "Yes", "outcomeIndex": 1,
    "name": "alice", "pseudonym": "Quiet-Fox", "bio": "hi", "profileImage": "https://p/a",
    "profileImageOptimized": "https://p/a-small", "transactionHash": "0xhash",
}
ACTIVITY = {
    "proxyWallet": WALLET, "timestamp": 1700000002, "conditionId": "0xc1",
    "type": "REDEEM", "size": 7, "usdcSize": 7.5, "transactionHash": "0xhash",
    "price": 0.99, "asset": "tok-1", "side": "BUY", "outcomeIndex": 0, "title": "Will it?",
    "slug": "will-it", "icon": "https://i/1.png", "outcome": "Yes", "name": "alice",
    "pseudonym": "Quiet-Fox", "bio": "hi", "profileImage": "https://p/a",
    "profileImageOptimized": "https://p/a-small",
}
TRADER_RANKING = {
    "rank": "1", "proxyWallet": WALLET, "userName": "alice", "vol": 1000, "pnl": -12.5,
    "profileImage": "https://p/a", "xUsername": "alice_x", "verifiedBadge": True,
}
BUILDER_RANKING = {
    "rank": "2", "builder": "b1", "volume": 100, "activeUsers": 42, "verified": True,
    "builderLogo": "https://l/b1.png",
}
BUILDER_VOLUME = {
    "dt": "2026-01-01T00:00:00Z", "builder": "b1", "builderLogo": "https://l/b1.png",
    "verified": False, "volume": 250.5, "activeUsers": 7, "rank": "3",
}
HOLDER = {
    "proxyWallet": WALLET, "bio": "hi", "asset": "tok-1", "pseudonym": "Quiet-Fox",
    "amount": 12, "displayUsernamePublic": True, "outcomeIndex": 1, "name": "alice",
    "profileImage": "https://p/a", "profileImageOptimized": "https://p/a-small",
    "verified": False,
}
HOLDER_HELD = {
    "proxy_wallet": WALLET, "bio": "hi", "asset": "tok-1", "pseudonym": "Quiet-Fox",
    "amount": 12.0, "display_username_public": True, "outcome_index": 1, "name": "alice",
    "profile_image": "https://p/a", "profile_image_optimized": "https://p/a-small",
    "verified": False,
}
MARKET_HOLDERS = {"token": "tok-1", "holders": [HOLDER]}
LIVE_VOLUME = {"total": 30, "markets": [{"market": "0xc1", "value": 10},
                                        {"market": "0xc2", "value": 20.5}]}

# class: the path, the call that fetches it, and one full answer element
CASES = {
    "Position": ("/positions", lambda a: a.user(WALLET).list_positions(), POSITION),
    "ClosedPosition": ("/closed-positions", lambda a: a.user(WALLET).closed_positions(),
                       CLOSED_POSITION),
    "Trade": ("/trades", lambda a: a.user(WALLET).trades(), TRADE),
    "Activity": ("/activity", lambda a: a.user(WALLET).activity(), ACTIVITY),
    "UserValue": ("/value", lambda a: a.user(WALLET).positions_value(),
                  {"user": WALLET, "value": 123}),
    "OpenInterest": ("/oi", lambda a: a.open_interest().get(), {"market": "0xc1", "value": 9.5}),
    "MarketHolders": ("/holders", lambda a: a.holders().list(["0xc1"]), MARKET_HOLDERS),
    "TraderRanking": ("/v1/leaderboard", lambda a: a.leaderboard().get(), TRADER_RANKING),
    "BuilderRanking": ("/v1/builders/leaderboard", lambda a: a.builders().leaderboard(),
                       BUILDER_RANKING),
    "BuilderVolume": ("/v1/builders/volume", lambda a: a.builders().volume(), BUILDER_VOLUME),
    "LiveVolume": ("/live-volume", lambda a: a.live_volume().get(1), LIVE_VOLUME),
}
# Records held under snake_case keys; the others keep the service's camelCase.
SNAKE_HELD = {"BuilderRanking", "BuilderVolume"}


def fetch_one(api, fake, name, element=None):
    path, call, full = CASES[name]
    answer(fake, path, [full if element is None else element])
    out = call(api)
    assert isinstance(out, list) and len(out) == 1
    return out[0]


@pytest.mark.parametrize("name", list(CASES))
def test_each_attribute_finds_its_key(api, fake, name):
    obj = fetch_one(api, fake, name)
    assert type(obj) is getattr(v, name)
    held = obj.to_dict()
    sent = CASES[name][2]
    for attr in DATA_RECORDS[name]:
        held_key = "type" if attr == "activity_type" else (
            attr if name in SNAKE_HELD else camel(attr))
        assert held_key in held, attr
        value = getattr(obj, attr)
        assert value is not None, attr
        assert value == held[held_key], attr
        if name != "MarketHolders":
            assert value == sent["type" if attr == "activity_type" else camel(attr)], attr


# Records of one list whose carried keys move the others to new places, read
# attribute by attribute in turn: each read finds its own record's member.
def test_attributes_of_records_with_keys_in_other_places(api, fake):
    sent = [POSITION, {"aaa": 1, **POSITION, "size": 2.5}, {**POSITION, "size": 3.5, "zzz": [1]},
            {"a": 0, "ab": 1, **POSITION, "title": "other"}, POSITION]
    answer(fake, "/positions", sent)
    records = api.user(WALLET).list_positions()
    for record, element in zip(records, sent):
        for attr in DATA_RECORDS["Position"]:
            assert getattr(record, attr) == element[camel(attr)], attr
    assert [r.size for r in records] == [e["size"] for e in sent]


def test_user_traded_is_one_object(api, fake):
    answer(fake, "/traded", {"user": WALLET, "traded": 2**40})
    obj = api.user(WALLET).traded()
    assert type(obj) is v.UserTraded
    assert obj.user == WALLET
    assert obj.traded == 2**40 and type(obj.traded) is int
    text = '{"traded":1099511627776,"user":"0xwallet"}'
    assert str(obj) == text
    assert repr(obj) == "UserTraded(" + text + ")"


# ---------------------------------------------------------------- trades and activity

@pytest.mark.parametrize("sent,shown", [
    ("BUY", "BUY"), ("SELL", "SELL"), ("buy", "UNKNOWN"), ("Sell", "UNKNOWN"),
    ("HOLD", "UNKNOWN"), ("", "UNKNOWN"),
])
def test_trade_side_text(api, fake, sent, shown):
    trade = fetch_one(api, fake, "Trade", {**TRADE, "side": sent})
    assert trade.side == shown
    assert trade.to_dict()["side"] == shown


ACTIVITY_TYPES = ["TRADE", "SPLIT", "MERGE", "REDEEM", "REWARD", "CONVERSION", "DEPOSIT",
                  "WITHDRAWAL", "YIELD", "MAKER_REBATE", "REFERRAL_REWARD", "TAKER_REBATE"]


@pytest.mark.parametrize("sent,shown", [(t, t) for t in ACTIVITY_TYPES] + [
    ("trade", "UNKNOWN"), ("Redeem", "UNKNOWN"), ("BURN", "UNKNOWN"),
])
def test_activity_type_reads_the_type_key(api, fake, sent, shown):
    activity = fetch_one(api, fake, "Activity", {**ACTIVITY, "type": sent})
    assert activity.activity_type == shown
    assert activity.to_dict()["type"] == shown
    assert "activityType" not in activity.to_dict()
    assert "activity_type" not in activity.to_dict()


@pytest.mark.parametrize("sent", ["BUY", "sell", "whatever"])
def test_activity_side_is_the_service_text(api, fake, sent):
    assert fetch_one(api, fake, "Activity", {**ACTIVITY, "side": sent}).side == sent


def test_activity_without_optional_fields(api, fake):
    required = {k: ACTIVITY[k] for k in
                ("proxyWallet", "timestamp", "conditionId", "type", "size", "usdcSize")}
    activity = fetch_one(api, fake, "Activity", required)
    held = activity.to_dict()
    assert len(held) == 20
    for attr in ("transaction_hash", "price", "asset", "side", "outcome_index", "title",
                 "slug", "icon", "outcome"):
        assert getattr(activity, attr) is None, attr
        assert held[camel(attr)] is None, attr
    for key in ("name", "pseudonym", "bio", "profileImage", "profileImageOptimized"):
        assert held[key] is None


@pytest.mark.parametrize("name,count,without_attribute", [
    ("Trade", 19, ["bio", "profileImage", "profileImageOptimized"]),
    ("Activity", 20, ["name", "pseudonym", "bio", "profileImage", "profileImageOptimized"]),
])
def test_carried_keys_without_an_attribute(api, fake, name, count, without_attribute):
    obj = fetch_one(api, fake, name)
    held = obj.to_dict()
    assert len(held) == count
    for key in without_attribute:
        assert held[key] == CASES[name][2][key]
        assert not hasattr(obj, key)
        assert not hasattr(obj, key.lower())


def test_trade_text_lists_keys_in_byte_order(api, fake):
    trade = fetch_one(api, fake, "Trade", {**TRADE, "icon": None, "name": None})
    text = str(trade)
    assert list(json.loads(text)) == [
        "asset", "bio", "conditionId", "eventSlug", "icon", "name", "outcome", "outcomeIndex",
        "price", "profileImage", "profileImageOptimized", "proxyWallet", "pseudonym", "side",
        "size", "slug", "timestamp", "title", "transactionHash",
    ]
    assert '"icon":null' in text and '"name":null' in text
    assert '"size":5.0' in text and '"price":0.5' in text
    assert repr(trade) == "Trade(" + text + ")"
    assert json.loads(text) == trade.to_dict()


def test_value_kinds_of_trades_and_activity(api, fake):
    trade = fetch_one(api, fake, "Trade")
    assert type(trade.timestamp) is int and type(trade.outcome_index) is int
    assert type(trade.size) is float and trade.size == 5.0
    assert type(trade.price) is float
    activity = fetch_one(api, fake, "Activity", {**ACTIVITY, "timestamp": -5})
    assert activity.timestamp == -5
    assert type(activity.size) is float and type(activity.usdc_size) is float
    assert type(activity.outcome_index) is int
    assert repr(activity).startswith('Activity({"asset":"tok-1",')


@pytest.mark.parametrize("name,key", [
    ("Trade", "conditionId"), ("Activity", "conditionId"), ("Position", "conditionId"),
    ("OpenInterest", "market"),
])
def test_lists_keep_the_answer_order(api, fake, name, key):
    path, call, full = CASES[name]
    answer(fake, path, [])
    assert call(api) == []
    answer(fake, path, [{**full, key: "first"}, {**full, key: "second"}, {**full, key: "first"}])
    assert [o.to_dict()[key] for o in call(api)] == ["first", "second", "first"]


# ---------------------------------------------------------------- positions and rankings

def test_position_text_and_missing_optionals(api, fake):
    sent = {k: x for k, x in POSITION.items()
            if k not in ("grossInitialValue", "entryFeesUsdc", "icon", "eventSlug", "endDate")}
    position = fetch_one(api, fake, "Position", sent)
    text = str(position)
    assert list(json.loads(text)) == [
        "asset", "avgPrice", "cashPnl", "conditionId", "curPrice", "currentValue", "endDate",
        "entryFeesUsdc", "eventSlug", "grossInitialValue", "icon", "initialValue", "mergeable",
        "negativeRisk", "oppositeAsset", "oppositeOutcome", "outcome", "outcomeIndex",
        "percentPnl", "percentRealizedPnl", "proxyWallet", "realizedPnl", "redeemable", "size",
        "slug", "title", "totalBought",
    ]
    assert '"grossInitialValue":null' in text
    for attr in ("gross_initial_value", "entry_fees_usdc", "icon", "event_slug", "end_date"):
        assert getattr(position, attr) is None, attr
    assert position.size == 10.0 and type(position.size) is float
    assert position.redeemable is True and position.negative_risk is True
    assert repr(position) == "Position(" + text + ")"


def test_closed_position_with_negative_timestamp(api, fake):
    closed = fetch_one(api, fake, "ClosedPosition", {**CLOSED_POSITION, "timestamp": -42})
    assert closed.timestamp == -42 and type(closed.timestamp) is int
    assert closed.cur_price == 1.0 and type(closed.cur_price) is float
    assert len(closed.to_dict()) == 17
    assert repr(closed).startswith("ClosedPosition(")


def test_trader_ranking_without_user_name(api, fake):
    sent = {k: x for k, x in TRADER_RANKING.items() if k != "userName"}
    ranking = fetch_one(api, fake, "TraderRanking", sent)
    assert ranking.user_name is None
    assert '"userName":null' in str(ranking)
    held = ranking.to_dict()
    assert "userName" in held and held["userName"] is None
    assert len(held) == 8


@pytest.mark.parametrize("name", ["TraderRanking", "BuilderRanking", "BuilderVolume"])
def test_rank_is_text(api, fake, name):
    rank = fetch_one(api, fake, name).rank
    assert type(rank) is str and rank == CASES[name][2]["rank"]


def test_builder_records_are_held_in_snake_case(api, fake):
    volume = fetch_one(api, fake, "BuilderVolume", {**BUILDER_VOLUME, "builderLogo": None,
                                                     "volume": 100})
    held = volume.to_dict()
    assert sorted(held) == list(held) == [
        "active_users", "builder", "builder_logo", "dt", "rank", "verified", "volume"]
    assert volume.active_users == 7 and type(volume.active_users) is int
    assert volume.builder_logo is None
    assert volume.volume == 100.0 and type(volume.volume) is float
    assert type(held["volume"]) is float
    ranking = fetch_one(api, fake, "BuilderRanking")
    assert list(ranking.to_dict()) == [
        "active_users", "builder", "builder_logo", "rank", "verified", "volume"]
    assert ranking.volume == 100.0 and type(ranking.volume) is float


def test_market_holders_give_new_dicts(api, fake):
    holders = fetch_one(api, fake, "MarketHolders")
    got = holders.holders
    assert got == [HOLDER_HELD]
    assert all(type(h) is dict for h in got)
    assert list(json.loads(str(holders))["holders"][0]) == [
        "amount", "asset", "bio", "display_username_public", "name", "outcome_index",
        "profile_image", "profile_image_optimized", "proxy_wallet", "pseudonym", "verified",
    ]
    got[0]["amount"] = -1
    got.append({})
    assert holders.holders == [HOLDER_HELD]
    assert holders.holders is not holders.holders
    assert holders.to_dict()["holders"] == [HOLDER_HELD]


def test_market_holders_without_holders(api, fake):
    holders = fetch_one(api, fake, "MarketHolders", {"token": "tok-9", "holders": []})
    assert holders.holders == []
    assert str(holders) == '{"holders":[],"token":"tok-9"}'


def test_live_volume_markets(api, fake):
    live = fetch_one(api, fake, "LiveVolume")
    assert live.total == 30.0 and type(live.total) is float
    assert live.markets == [{"market": "0xc1", "value": 10.0}, {"market": "0xc2", "value": 20.5}]
    assert type(live.markets[0]["value"]) is float
    empty = fetch_one(api, fake, "LiveVolume", {"total": 0, "markets": []})
    assert empty.markets == []
    assert str(empty) == '{"markets":[],"total":0.0}'
    assert repr(empty) == 'LiveVolume({"markets":[],"total":0.0})'


def test_value_records_text(api, fake):
    value = fetch_one(api, fake, "UserValue")
    assert value.value == 123.0 and type(value.value) is float
    assert repr(value) == 'UserValue({"user":"0xwallet","value":123.0})'
    interest = fetch_one(api, fake, "OpenInterest")
    assert repr(interest) == 'OpenInterest({"market":"0xc1","value":9.5})'


# ---------------------------------------------------------------- the classes themselves

def test_data_record_objects_are_read_only(api, fake):
    trade = fetch_one(api, fake, "Trade")
    with pytest.raises(AttributeError):
        trade.side = "BUY"
    with pytest.raises(AttributeError):
        trade.bio = "x"
    assert trade.side == "SELL"


@pytest.mark.parametrize("name", list(DATA_RECORDS))
def test_data_record_class_cannot_be_derived(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(v, name),), {})


def test_attributes_refuse_an_object_of_another_class(api, fake):
    trade = fetch_one(api, fake, "Trade")
    for name, attrs in DATA_RECORDS.items():
        if name == "Trade":
            continue
        cls = getattr(v, name)
        for attr in attrs:
            with pytest.raises(TypeError):
                vars(cls)[attr].__get__(trade, type(trade))
        for method in ("to_dict", "__str__", "__repr__"):
            with pytest.raises(TypeError):
                getattr(cls, method)(trade)
    assert trade.to_dict()["side"] == "SELL"
