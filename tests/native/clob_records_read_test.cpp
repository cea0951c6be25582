// The order-book records read from answer bodies and written back as JSON.
// Each case reads one record from a body and shows either the compact JSON of
// the record's writer (so reading and writing are checked together) or the
// error text with its position.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "clob/records/records.hpp"
#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace veltrane::clob {
namespace {

// The record read from the body (json::from_body) and its writer's value.
template <class Record>
std::string round_trip(std::string_view body) {
  // from_body repairs bad UTF-8 itself, so the raw body goes in unchanged. A refusal comes back as
  // text with a leading "error: ", which lets one expected string cover both outcomes of a case.
  auto r = json::from_body<Record>(body);
  if (!r) return "error: " + r.error().text();
  return json::to_compact(json::to_value(*r));
}

using RoundTrip = std::string (*)(std::string_view);

// The cases store these pointers and one_pass_of compares against them, so a new record needs both
// an alias here and an entry there. Being plain function pointers of one type, they let cases for
// different records share one struct and one test class.
constexpr RoundTrip kMarket = round_trip<ClobMarket>;
constexpr RoundTrip kList = round_trip<ListMarketsResponse>;
constexpr RoundTrip kBook = round_trip<OrderBook>;
constexpr RoundTrip kPrice = round_trip<PriceResponse>;
constexpr RoundTrip kMid = round_trip<MidpointResponse>;
constexpr RoundTrip kSpread = round_trip<SpreadResponse>;
constexpr RoundTrip kLast = round_trip<LastTradePriceResponse>;
constexpr RoundTrip kFee = round_trip<FeeRateResponse>;
constexpr RoundTrip kNegRisk = round_trip<NegRiskResponse>;
constexpr RoundTrip kTick = round_trip<TickSizeResponse>;
constexpr RoundTrip kHistory = round_trip<PricesHistoryResponse>;
constexpr RoundTrip kCalc = round_trip<CalculatePriceResponse>;

// The clients read an answer straight into the JSON value its record's
// writer makes (json::value_from_text, on the text the send pipeline hands
// over: UTF-8 already checked and repaired).
template <class Record>
std::string one_pass(std::string_view body) {
  // value_from_text wants text that is already valid, so the repair that the send pipeline makes
  // is done here first; a valid body is copied as it is.
  const std::string text = json::utf8_valid(body) ? std::string(body) : json::utf8_lossy(body);
  auto r = json::value_from_text<Record>(text);
  if (!r) return "error: " + r.error().text();
  return json::to_compact(*r);
}

// Finds the one-pass reader of the same record by comparing function addresses, since a plain
// function pointer no longer carries the record type. For kTick the result is
// one_pass<TickSizeResponse>. A pointer that is not in the list gives null, which the test reports
// before it could be called.
RoundTrip one_pass_of(RoundTrip run) {
  if (run == kMarket) return one_pass<ClobMarket>;
  if (run == kList) return one_pass<ListMarketsResponse>;
  if (run == kBook) return one_pass<OrderBook>;
  if (run == kPrice) return one_pass<PriceResponse>;
  if (run == kMid) return one_pass<MidpointResponse>;
  if (run == kSpread) return one_pass<SpreadResponse>;
  if (run == kLast) return one_pass<LastTradePriceResponse>;
  if (run == kFee) return one_pass<FeeRateResponse>;
  if (run == kNegRisk) return one_pass<NegRiskResponse>;
  if (run == kTick) return one_pass<TickSizeResponse>;
  if (run == kHistory) return one_pass<PricesHistoryResponse>;
  if (run == kCalc) return one_pass<CalculatePriceResponse>;
  return nullptr;
}

// The views point at string literals, which live as long as the program, so cases may be copied
// freely.
struct Case {
  const char* name;
  RoundTrip run;
  std::string_view body;
  std::string_view expected;  // compact JSON, or "error: " and the message
};

// GoogleTest finds this through the namespace of the argument and prints the case name when a test
// fails, in place of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Each case runs through both tests of this class, once through the record and its writer and once
// in one pass, against the same expected text. A change to one way of reading that is not made in
// the other shows up as one failing test of the pair.
class RecordReading : public ::testing::TestWithParam<Case> {};

TEST_P(RecordReading, GivesTheWrittenJsonOrTheError) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body), c.expected) << "body: " << c.body;
}

TEST_P(RecordReading, InOnePassGivesTheSameJsonOrError) {
  const Case& c = GetParam();
  const RoundTrip run = one_pass_of(c.run);
  // The assertion leaves the test here, as calling a null pointer further down would crash the
  // whole run.
  ASSERT_NE(run, nullptr) << "no one-pass reader for this case's record";
  EXPECT_EQ(run(c.body), c.expected) << "body: " << c.body;
}

// The 12 optional market keys written as null, around the five required ones.
#define MARKET_NULLS_AND(cond, tokens)                                                       \
  "{\"accepting_orders\":null,\"active\":true,\"archived\":false,\"category\":null,"      \
  "\"closed\":false,\"condition_id\":" cond ",\"description\":null,"                        \
  "\"enable_order_book\":null,\"end_date_iso\":null,\"minimum_order_size\":null,"           \
  "\"minimum_tick_size\":null,\"neg_risk\":null,\"neg_risk_market_id\":null,"               \
  "\"question\":null,\"question_id\":null,\"rewards\":null,\"tokens\":" tokens "}"

// In object form an optional key may be absent or null, and both are written as null; a required
// one must be there. Its absence is found at the closing brace: without condition_id the error is
// at column 59, the last character. A scalar of the wrong type is reported at its end, so null for
// tokens, in columns 30 to 33, gives column 33. A repeated key is refused as soon as it is read,
// at column 54, the closing quote of the second "active".
const Case kMarketCases[] = {
    {"minimal_market", kMarket,
     R"({"condition_id":"c1","tokens":[],"active":true,"closed":false,"archived":false})",
     MARKET_NULLS_AND("\"c1\"", "[]")},
    {"full_market_with_skipped_member", kMarket,
     R"({"condition_id":"0xabc","question_id":"q","tokens":[
          {"token_id":null,"outcome":"Yes","price":0.5,"winner":false,"extra":[1,{"a":{}}]},
          {"outcome":"No"}],
        "rewards":{"rates":[{"rate":1}],"max_spread":3.5},
        "minimum_order_size":5,"minimum_tick_size":0.01,"description":"d","category":"c",
        "end_date_iso":"2024-01-01T00:00:00Z","question":"Q?","active":true,"closed":true,
        "archived":false,"accepting_orders":true,"neg_risk":false,"neg_risk_market_id":"n",
        "enable_order_book":true,"unknown":{"deep":[[[{"x":null}]]]}})",
     R"({"accepting_orders":true,"active":true,"archived":false,"category":"c","closed":true,)"
     R"("condition_id":"0xabc","description":"d","enable_order_book":true,)"
     R"("end_date_iso":"2024-01-01T00:00:00Z","minimum_order_size":5.0,)"
     R"("minimum_tick_size":0.01,"neg_risk":false,"neg_risk_market_id":"n","question":"Q?",)"
     R"("question_id":"q","rewards":{"max_spread":3.5,"rates":[{"rate":1}]},"tokens":[)"
     R"({"outcome":"Yes","price":0.5,"token_id":null,"winner":false},)"
     R"({"outcome":"No","price":null,"token_id":null,"winner":null}]})"},
    {"market_rewards_null_and_scalar", kMarket,
     R"({"condition_id":"c","tokens":[],"rewards":null,"active":true,"closed":false,"archived":false,"rewards2":1})",
     MARKET_NULLS_AND("\"c\"", "[]")},
    {"market_array_form", kMarket,
     R"(["c",null,[["t","Yes",0.25,true]],"r",null,null,null,null,null,null,true,false,false,null,null,null,null])",
     R"({"accepting_orders":null,"active":true,"archived":false,"category":null,"closed":false,)"
     R"("condition_id":"c","description":null,"enable_order_book":null,"end_date_iso":null,)"
     R"("minimum_order_size":null,"minimum_tick_size":null,"neg_risk":null,)"
     R"("neg_risk_market_id":null,"question":null,"question_id":null,"rewards":"r","tokens":[)"
     R"({"outcome":"Yes","price":0.25,"token_id":"t","winner":true}]})"},
    {"market_missing_condition_and_tokens", kMarket,
     R"({"tokens":[],"active":true,"closed":false,"archived":false})",
     "error: missing field `condition_id` at line 1 column 59"},
    {"market_camel_case_key_is_undeclared", kMarket,
     R"({"conditionId":"c","tokens":[],"active":true,"closed":false,"archived":false})",
     "error: missing field `condition_id` at line 1 column 77"},
    {"market_tokens_null", kMarket,
     R"({"condition_id":"c","tokens":null,"active":true,"closed":false,"archived":false})",
     "error: invalid type: null, expected a sequence at line 1 column 33"},
    {"market_tokens_absent", kMarket,
     R"({"condition_id":"c","active":true,"closed":false,"archived":false})",
     "error: missing field `tokens` at line 1 column 66"},
    {"market_token_without_outcome", kMarket,
     R"({"condition_id":"c","tokens":[{"token_id":"t"}],"active":true,"closed":false,"archived":false})",
     "error: missing field `outcome` at line 1 column 46"},
    {"market_active_twice", kMarket,
     R"({"condition_id":"c","tokens":[],"active":true,"active":true,"closed":false,"archived":false})",
     "error: duplicate field `active` at line 1 column 54"},
    {"market_tick_size_as_string", kMarket,
     R"({"condition_id":"c","tokens":[],"minimum_tick_size":"0.01","active":true,"closed":false,"archived":false})",
     "error: invalid type: string \"0.01\", expected f64 at line 1 column 58"},
    {"market_array_of_16", kMarket,
     R"(["c",null,[],null,null,null,null,null,null,null,true,false,false,null,null,null])",
     "error: invalid length 16, expected struct Market with 17 elements at line 1 column 80"},
    {"market_array_of_18", kMarket,
     R"(["c",null,[],null,null,null,null,null,null,null,true,false,false,null,null,null,null,1])",
     "error: trailing characters at line 1 column 86"},
    {"market_token_array_of_3", kMarket,
     R"({"condition_id":"c","tokens":[["t","Yes",0.5]],"active":true,"closed":false,"archived":false})",
     "error: invalid length 3, expected struct MarketToken with 4 elements at line 1 column 45"},
    {"market_token_as_string", kMarket,
     R"({"condition_id":"c","tokens":["x"],"active":true,"closed":false,"archived":false})",
     "error: invalid type: string \"x\", expected struct MarketToken at line 1 column 33"},
    {"market_null", kMarket, "null",
     "error: invalid type: null, expected struct Market at line 1 column 4"},
};
// The array form goes by position and wants all 17 elements, nulls included. With 16 the error is
// at the closing bracket, column 80; with 18 it is at the extra element, column 86. The rewards
// value is kept as whatever JSON it is, so its rate of 1 stays 1, whereas minimum_order_size is a
// floating-point field and 5 is written as 5.0.
INSTANTIATE_TEST_SUITE_P(Market, RecordReading, ::testing::ValuesIn(kMarketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cursor may be absent or null, but data must be a list. One refused market fails the whole
// page: the numeric condition_id is reported at column 26 and no partial page is given. A null
// still counts as a first occurrence, so next_cursor given as null and then as a string is a
// duplicate. The word nil is refused at its second letter, column 27, where null would go on with
// a u.
const Case kListCases[] = {
    {"empty_data_no_cursor", kList, R"({"data":[]})", R"({"data":[],"next_cursor":null})"},
    {"two_markets_and_cursor", kList,
     R"({"limit":2,"data":[
          {"condition_id":"a","tokens":[],"active":true,"closed":false,"archived":false},
          {"condition_id":"b","tokens":[],"active":true,"closed":false,"archived":false}],
        "count":[{}],"next_cursor":"MTAw"})",
     "{\"data\":[" MARKET_NULLS_AND("\"a\"", "[]") "," MARKET_NULLS_AND("\"b\"", "[]")
     "],\"next_cursor\":\"MTAw\"}"},
    {"cursor_null", kList, R"({"data":[],"next_cursor":null})",
     R"({"data":[],"next_cursor":null})"},
    {"cursor_number", kList, R"({"data":[],"next_cursor":5})",
     "error: invalid type: integer `5`, expected a string at line 1 column 26"},
    {"cursor_misspelt_null", kList, R"({"data":[],"next_cursor":nil})",
     "error: expected ident at line 1 column 27"},
    {"cursor_without_data", kList, R"({"next_cursor":"a"})",
     "error: missing field `data` at line 1 column 19"},
    {"data_null", kList, R"({"data":null})",
     "error: invalid type: null, expected a sequence at line 1 column 12"},
    {"data_object", kList, R"({"data":{}})",
     "error: invalid type: map, expected a sequence at line 1 column 8"},
    {"refused_market_fails_the_page", kList, R"({"data":[{"condition_id":1}]})",
     "error: invalid type: integer `1`, expected a string at line 1 column 26"},
    {"cursor_twice_first_null", kList, R"({"data":[],"next_cursor":null,"next_cursor":"x"})",
     "error: duplicate field `next_cursor` at line 1 column 43"},
    {"array_form", kList, "[[],null]", R"({"data":[],"next_cursor":null})"},
    {"array_form_of_1", kList, "[[]]",
     "error: invalid length 1, expected struct ListMarketsResponse with 2 elements at line 1 "
     "column 4"},
};
// The prefix keeps the tables apart in the full test name, so case names need only be unique
// within their own array: array_form stands both here and in the price history table.
INSTANTIATE_TEST_SUITE_P(ListMarkets, RecordReading, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bids value starts at column 37, after 36 characters of fixed text, which helps to work out
// the columns in the cases: null there ends at column 40. The argument must be a string literal,
// since the pieces are joined by literal concatenation.
#define BOOK_WITH_BIDS(bids)                                                            \
  "{\"market\":\"m\",\"asset_id\":\"a\",\"bids\":" bids                                 \
  ",\"asks\":[],\"timestamp\":\"1\",\"hash\":\"h\"}"
// The expected text has its keys in alphabetical order and writes the optional fields as null,
// unlike the body above, which leaves them out.
#define BOOK_OUT_WITH_BIDS(bids)                                                          \
  "{\"asks\":[],\"asset_id\":\"a\",\"bids\":" bids                                        \
  ",\"hash\":\"h\",\"last_trade_price\":null,\"market\":\"m\",\"min_order_size\":null,"   \
  "\"neg_risk\":null,\"tick_size\":null,\"timestamp\":\"1\"}"

// Prices and sizes are quoted decimals that are written in plain notation with their scale kept:
// 1e-2 becomes 0.01, 007.50 becomes 7.50, 1.5e3 becomes 1500, -0.00 loses its sign, and 0.50 keeps
// its last zero. An unquoted 0.5 is refused. 1e-29 needs 29 digits after the point and fails, the
// limit being 28.
const Case kBookCases[] = {
    {"minimal_book", kBook, BOOK_WITH_BIDS("[]"), BOOK_OUT_WITH_BIDS("[]")},
    {"full_book", kBook,
     R"({"market":"0xm","asset_id":"123","timestamp":"1700000000000","hash":"0xh",
         "bids":[{"price":"0.48","size":"100"},{"price":"0.47","size":"2.5"}],
         "asks":[{"price":"0.52","size":"10"}],
         "min_order_size":"5","tick_size":"0.01","neg_risk":true,"last_trade_price":"0.5"})",
     R"({"asks":[{"price":"0.52","size":"10"}],"asset_id":"123",)"
     R"("bids":[{"price":"0.48","size":"100"},{"price":"0.47","size":"2.5"}],"hash":"0xh",)"
     R"("last_trade_price":"0.5","market":"0xm","min_order_size":"5","neg_risk":true,)"
     R"("tick_size":"0.01","timestamp":"1700000000000"})"},
    {"level_keeps_fraction_digits_and_skips_extra_key", kBook,
     BOOK_WITH_BIDS(R"([{"price":"0.50","x":[1],"size":"100"}])"),
     BOOK_OUT_WITH_BIDS(R"([{"price":"0.50","size":"100"}])")},
    {"decimal_texts_written_plain", kBook,
     BOOK_WITH_BIDS(R"([["1e-2","+1"],["007.50",".5"],["5.","1.5e3"],["-0.00","1_000.25"]])"),
     BOOK_OUT_WITH_BIDS(R"([{"price":"0.01","size":"1"},{"price":"7.50","size":"0.5"},)"
                        R"({"price":"5","size":"1500"},{"price":"0.00","size":"1000.25"}])")},
    {"level_array_form_of_1", kBook, BOOK_WITH_BIDS(R"([["0.5"]])"),
     "error: invalid length 1, expected struct OrderLevel with 2 elements at line 1 column 44"},
    {"level_as_string", kBook, BOOK_WITH_BIDS(R"(["x"])"),
     "error: invalid type: string \"x\", expected struct OrderLevel at line 1 column 40"},
    {"level_price_unquoted", kBook, BOOK_WITH_BIDS(R"([{"price":0.5,"size":"1"}])"),
     "error: invalid type: floating point `0.5`, expected a Decimal type representing a "
     "fixed-point number at line 1 column 49"},
    {"level_price_not_a_number", kBook, BOOK_WITH_BIDS(R"([{"price":"abc","size":"1"}])"),
     "error: invalid value: string \"abc\", expected a Decimal type representing a "
     "fixed-point number at line 1 column 51"},
    {"level_price_beyond_28_digits", kBook, BOOK_WITH_BIDS(R"([{"price":"1e-29","size":"1"}])"),
     "error: invalid value: string \"1e-29\", expected a Decimal type representing a "
     "fixed-point number at line 1 column 53"},
    {"bids_absent", kBook,
     R"({"market":"m","asset_id":"a","asks":[],"timestamp":"1","hash":"h"})",
     "error: missing field `bids` at line 1 column 66"},
    {"bids_null", kBook, BOOK_WITH_BIDS("null"),
     "error: invalid type: null, expected a sequence at line 1 column 40"},
    {"neg_risk_twice_first_null", kBook,
     R"({"market":"m","asset_id":"a","bids":[],"asks":[],"timestamp":"1","hash":"h","neg_risk":null,"neg_risk":true})",
     "error: duplicate field `neg_risk` at line 1 column 102"},
    {"array_of_10", kBook, R"(["m","a",[],[["1","2"]],"1","h","5",null,false,"0.5"])",
     R"({"asks":[{"price":"1","size":"2"}],"asset_id":"a","bids":[],"hash":"h",)"
     R"("last_trade_price":"0.5","market":"m","min_order_size":"5","neg_risk":false,)"
     R"("tick_size":null,"timestamp":"1"})"},
    {"array_of_9", kBook, R"(["m","a",[],[],"1","h",null,null,null])",
     "error: invalid length 9, expected struct OrderBook with 10 elements at line 1 column 38"},
    {"array_of_8_takes_neg_risk_as_absent", kBook, R"(["m","a",[],[],"1","h",null,null])",
     "error: invalid length 9, expected struct OrderBook with 10 elements at line 1 column 33"},
    {"array_of_11", kBook, R"(["m","a",[],[],"1","h",null,null,null,null,1])",
     "error: trailing characters at line 1 column 44"},
    {"text_after_book", kBook, BOOK_WITH_BIDS("[]") "x",
     "error: trailing characters at line 1 column 77"},
    {"whitespace_after_book", kBook, BOOK_WITH_BIDS("[]") " \r\n\t", BOOK_OUT_WITH_BIDS("[]")},
    {"null_book", kBook, "null",
     "error: invalid type: null, expected struct OrderBook at line 1 column 4"},
};
// With nine array elements the tenth, last_trade_price, is missing and the error says length 9.
// With eight, the missing ninth, neg_risk, passes as absent and reading fails only at the tenth,
// so the error again says 9 and not 8. Counting the elements really given would alter this text.
// White space may follow the book, but other text may not: the body ends at column 76, so an x
// after it is refused at 77.
INSTANTIATE_TEST_SUITE_P(OrderBook, RecordReading, ::testing::ValuesIn(kBookCases),
                         [](const auto& info) { return std::string(info.param.name); });

// These answers keep a price as text and do not parse it, so "0.520" stays as it is, and a number
// without quotes is refused. Keys match by exact case: Price counts as unknown, and price is then
// missing. An empty body fails at column 0 and one of two spaces at column 2, as the position is
// the count of characters read.
const Case kPriceCases[] = {
    {"price_text_kept", kPrice, R"({"price":"0.520"})", R"({"price":"0.520"})"},
    {"price_number", kPrice, R"({"price":0.52})",
     "error: invalid type: floating point `0.52`, expected a string at line 1 column 13"},
    {"price_key_case_differs", kPrice, R"({"Price":"1"})",
     "error: missing field `price` at line 1 column 13"},
    {"price_twice", kPrice, R"({"price":"1","price":"1"})",
     "error: duplicate field `price` at line 1 column 20"},
    {"price_bare_number", kPrice, "5",
     "error: invalid type: integer `5`, expected struct PriceResponse at line 1 column 1"},
    {"price_bare_string", kPrice, R"("x")",
     "error: invalid type: string \"x\", expected struct PriceResponse at line 1 column 3"},
    {"price_bare_true", kPrice, "true",
     "error: invalid type: boolean `true`, expected struct PriceResponse at line 1 column 4"},
    {"price_empty_body", kPrice, "", "error: EOF while parsing a value at line 1 column 0"},
    {"price_blank_body", kPrice, "  ", "error: EOF while parsing a value at line 1 column 2"},
    {"mid_null", kMid, R"({"mid":null})",
     "error: invalid type: null, expected a string at line 1 column 11"},
    {"mid_missing", kMid, "{}", "error: missing field `mid` at line 1 column 2"},
    {"mid_array_form", kMid, R"( ["0.5"] )", R"({"mid":"0.5"})"},
    {"mid_empty_array", kMid, "[]",
     "error: invalid length 0, expected struct MidpointResponse with 1 element at line 1 "
     "column 2"},
    {"mid_array_of_2", kMid, R"(["1","2"])", "error: trailing characters at line 1 column 6"},
    {"spread_only", kSpread, R"({"spread":"0.1"})",
     R"({"ask":null,"bid":null,"spread":"0.1","token_id":null})"},
    {"spread_token_null", kSpread, R"({"token_id":null,"spread":"s","bid":"b","ask":"a"})",
     R"({"ask":"a","bid":"b","spread":"s","token_id":null})"},
    {"spread_missing", kSpread, R"({"bid":"b","ask":"a"})",
     "error: missing field `spread` at line 1 column 21"},
    {"spread_bid_twice_first_null", kSpread, R"({"bid":null,"bid":"0.4","spread":"s"})",
     "error: duplicate field `bid` at line 1 column 17"},
    {"spread_array_form", kSpread, R"([null,"0.1",null,null])",
     R"({"ask":null,"bid":null,"spread":"0.1","token_id":null})"},
    {"spread_array_of_2", kSpread, R"([null,"0.1"])",
     "error: invalid length 2, expected struct SpreadResponse with 4 elements at line 1 "
     "column 12"},
    {"last_trade_empty", kLast, "{}",
     R"({"last_trade_price":null,"price":null,"side":null,"timestamp":null,"token_id":null})"},
    {"last_trade_skips_nested", kLast,
     R"({"price":"0.5","x":[{"a":[1,{"b":[]}]},"y"],"side":"buy"})",
     R"({"last_trade_price":null,"price":"0.5","side":"buy","timestamp":null,"token_id":null})"},
    {"last_trade_timestamp_number", kLast, R"({"timestamp":1})",
     "error: invalid type: integer `1`, expected a string at line 1 column 14"},
    {"last_trade_array_of_5", kLast, R"(["t","0.5","0.4","SELL","17"])",
     R"({"last_trade_price":"0.4","price":"0.5","side":"SELL","timestamp":"17","token_id":"t"})"},
    {"last_trade_array_of_4", kLast, "[null,null,null,null]",
     "error: invalid length 4, expected struct LastTradePriceResponse with 5 elements at line "
     "1 column 21"},
    {"calc_price_with_extra_member", kCalc, R"({"price":"0.52","x":{"a":[1,true]}})",
     R"({"price":"0.52"})"},
    {"calc_array_form", kCalc, R"(["0.52"])", R"({"price":"0.52"})"},
    {"calc_price_number", kCalc, R"({"price":0.52})",
     "error: invalid type: floating point `0.52`, expected a string at line 1 column 13"},
    {"calc_empty_array", kCalc, "[]",
     "error: invalid length 0, expected struct CalculatePriceResponse with 1 element at line 1 "
     "column 2"},
    {"calc_array_of_2", kCalc, R"(["1","2"])", "error: trailing characters at line 1 column 6"},
};
// Records with a single field have an array form too: ["0.5"] is read as a mid of 0.5, [] is
// refused with length 0, and a second element is refused at its first character, column 6 of
// ["1","2"]. Every field of LastTradePriceResponse may be absent from an object, so {} is read,
// yet its array must still have five elements.
INSTANTIATE_TEST_SUITE_P(PriceAnswers, RecordReading, ::testing::ValuesIn(kPriceCases),
                         [](const auto& info) { return std::string(info.param.name); });

const Case kTokenAnswerCases[] = {
    {"fee_zero", kFee, R"({"base_fee":0})", R"({"base_fee":0})"},
    {"fee_max", kFee, R"({"x":{"y":[1,2]},"base_fee":4294967295,"z":"w"})",
     R"({"base_fee":4294967295})"},
    {"fee_too_large", kFee, R"({"base_fee":4294967296})",
     "error: invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
    {"fee_negative", kFee, R"({"base_fee":-1})",
     "error: invalid value: integer `-1`, expected u32 at line 1 column 14"},
    {"fee_float", kFee, R"({"base_fee":30.0})",
     "error: invalid type: floating point `30.0`, expected u32 at line 1 column 16"},
    {"fee_string", kFee, R"({"base_fee":"7"})",
     "error: invalid type: string \"7\", expected u32 at line 1 column 15"},
    {"fee_array_form", kFee, "[7]", R"({"base_fee":7})"},
    {"fee_empty_array", kFee, "[]",
     "error: invalid length 0, expected struct FeeRateResponse with 1 element at line 1 column 2"},
    {"fee_array_of_2", kFee, "[1,2]", "error: trailing characters at line 1 column 4"},
    {"fee_missing", kFee, "{}", "error: missing field `base_fee` at line 1 column 2"},
    {"fee_twice", kFee, R"({"base_fee":1,"base_fee":1})",
     "error: duplicate field `base_fee` at line 1 column 24"},
    {"neg_risk_true", kNegRisk, R"({"neg_risk":true})", R"({"neg_risk":true})"},
    {"neg_risk_string", kNegRisk, R"({"neg_risk":"true"})",
     "error: invalid type: string \"true\", expected a boolean at line 1 column 18"},
    {"neg_risk_number", kNegRisk, R"({"neg_risk":1})",
     "error: invalid type: integer `1`, expected a boolean at line 1 column 13"},
    {"neg_risk_null", kNegRisk, R"({"neg_risk":null})",
     "error: invalid type: null, expected a boolean at line 1 column 16"},
    {"tick_string_kept", kTick, R"({"minimum_tick_size":"0.010"})",
     R"({"minimum_tick_size":"0.010"})"},
    {"tick_number", kTick, R"({"minimum_tick_size":0.01})", R"({"minimum_tick_size":"0.01"})"},
    {"tick_number_trailing_zero", kTick, R"({"minimum_tick_size":0.010})",
     R"({"minimum_tick_size":"0.01"})"},
    {"tick_integer", kTick, R"({"minimum_tick_size":1})", R"({"minimum_tick_size":"1"})"},
    {"tick_integral_float", kTick, R"({"minimum_tick_size":1.0})",
     R"({"minimum_tick_size":"1.0"})"},
    {"tick_small", kTick, R"({"minimum_tick_size":0.0001})",
     R"({"minimum_tick_size":"0.0001"})"},
    {"tick_exponent", kTick, R"({"minimum_tick_size":0.000001})",
     R"({"minimum_tick_size":"1e-6"})"},
    {"tick_negative_zero", kTick, R"({"minimum_tick_size":-0})",
     R"({"minimum_tick_size":"-0.0"})"},
    {"tick_negative_integer", kTick, R"({"minimum_tick_size":-5})",
     R"({"minimum_tick_size":"-5"})"},
    {"tick_large", kTick, R"({"minimum_tick_size":1e16})", R"({"minimum_tick_size":"1e+16"})"},
    {"tick_array_form", kTick, "[0.001]", R"({"minimum_tick_size":"0.001"})"},
    {"tick_null", kTick, R"({"minimum_tick_size": null})",
     "error: expected string or number for tick size at line 1 column 27"},
    {"tick_true", kTick, R"({"minimum_tick_size": true})",
     "error: expected string or number for tick size at line 1 column 27"},
    {"tick_nested", kTick, R"({"minimum_tick_size":[1,{"a":2}]})",
     "error: expected string or number for tick size at line 1 column 33"},
    {"tick_line_feed_after", kTick, "{\"minimum_tick_size\":\"0.01\"}\n",
     R"({"minimum_tick_size":"0.01"})"},
    {"tick_text_after", kTick, R"({"minimum_tick_size":"0.01"} x)",
     "error: trailing characters at line 1 column 30"},
    {"tick_bare_string", kTick, R"("s")",
     "error: invalid type: string \"s\", expected struct TickSizeResponse at line 1 column 3"},
};
// A whole tick number keeps its form, 1 giving 1 and 1.0 giving 1.0, but -0 turns into -0.0, as an
// integer has no negative zero. A tick that is neither text nor number is reported one character
// later than a wrong scalar in the other records: in the case with null the value ends at column
// 26 and the error is at 27, the closing brace.
INSTANTIATE_TEST_SUITE_P(TokenAnswers, RecordReading, ::testing::ValuesIn(kTokenAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each point has a whole t and a floating-point p, both required. For p, 1 is written as 1.0,
// while t refuses 1.0 and values past the signed 64-bit range, such as 9223372036854775808. Points
// may come as objects or arrays, mixed in one list; in an array t stands first, so [2,0.25] is t 2
// and p 0.25. The written keys are sorted, which puts p first.
const Case kHistoryCases[] = {
    {"empty_history", kHistory, R"({"history":[]})", R"({"history":[]})"},
    {"points", kHistory,
     R"({"history":[{"t":1700000000,"p":0.5,"x":"y"},{"p":1,"t":-5},[2,0.25]],"n":1})",
     R"({"history":[{"p":0.5,"t":1700000000},{"p":1.0,"t":-5},{"p":0.25,"t":2}]})"},
    {"array_form", kHistory, "[[[1,0.5]]]", R"({"history":[{"p":0.5,"t":1}]})"},
    {"history_missing", kHistory, R"({"other":[]})",
     "error: missing field `history` at line 1 column 12"},
    {"history_null", kHistory, R"({"history":null})",
     "error: invalid type: null, expected a sequence at line 1 column 15"},
    {"empty_array", kHistory, "[]",
     "error: invalid length 0, expected struct PricesHistoryResponse with 1 element at line 1 "
     "column 2"},
    {"t_with_fraction", kHistory, R"({"history":[{"t":1.0,"p":0.5}]})",
     "error: invalid type: floating point `1.0`, expected i64 at line 1 column 20"},
    {"t_quoted", kHistory, R"({"history":[{"t":"1","p":0.5}]})",
     "error: invalid type: string \"1\", expected i64 at line 1 column 20"},
    {"t_too_large", kHistory, R"({"history":[{"t":9223372036854775808,"p":0.5}]})",
     "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
    {"p_quoted", kHistory, R"({"history":[{"t":1,"p":"0.5"}]})",
     "error: invalid type: string \"0.5\", expected f64 at line 1 column 28"},
    {"p_missing", kHistory, R"({"history":[{"t":1}]})",
     "error: missing field `p` at line 1 column 19"},
    {"t_missing_reported_first", kHistory, R"({"history":[{"p":1}]})",
     "error: missing field `t` at line 1 column 19"},
    {"point_empty_array", kHistory, R"({"history":[[]]})",
     "error: invalid length 0, expected struct PriceHistoryPoint with 2 elements at line 1 "
     "column 14"},
    {"point_array_of_3", kHistory, R"({"history":[[1,0.5,3]]})",
     "error: trailing characters at line 1 column 20"},
    {"point_number", kHistory, R"({"history":[5]})",
     "error: invalid type: integer `5`, expected struct PriceHistoryPoint at line 1 column 13"},
};
// An error inside a point ends the read at that place: the extra element of [1,0.5,3] is refused
// at column 20, where the 3 stands, before the outer brackets are closed.
INSTANTIATE_TEST_SUITE_P(PricesHistory, RecordReading, ::testing::ValuesIn(kHistoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nesting: the market's own object takes one of the 128 levels, so a rewards
// value can nest 126 arrays and no more; skipped members take no levels and
// are walked without recursion, however deep.
std::string market_with(std::string_view member) {
  // Gives a market that is complete but for one more member, so the outcome of a test hangs on
  // that member alone. The member is passed as key and value text, without a comma or braces
  // around it.
  return R"({"condition_id":"c","tokens":[],"active":true,"closed":false,"archived":false,)" +
         std::string(member) + "}";
}

TEST(RecordNesting, KeptValueMayNestUpToTheLimit) {
  // The market object and 126 arrays make 127 levels, which is still read.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  auto ok = json::from_body<ClobMarket>(market_with(R"("rewards":)" + deep));
  ASSERT_TRUE(ok) << ok.error().text();

  // One more array makes 128 levels, which meets the limit and is refused.
  const std::string deeper = std::string(127, '[') + std::string(127, ']');
  auto bad = json::from_body<ClobMarket>(market_with(R"("rewards":)" + deeper));
  ASSERT_FALSE(bad);
  // description holds the message without the position that text() adds.
  EXPECT_EQ(bad.error().description, "recursion limit exceeded");
}

TEST(RecordNesting, SkippedMemberOfAnyDepthIsPassedOver) {
  // At this depth a reader that called itself for each bracket would use up the stack, so the run
  // would crash and not just fail.
  const std::size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // Success also needs the skip to stop at the matching bracket, so that the market's own closing
  // brace comes next.
  auto r = json::from_body<ClobMarket>(market_with(R"("unknown":)" + deep));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->condition_id, "c");
}

// Answer bytes that are not UTF-8 are read with the bad sequence replaced.
TEST(RecordText, InvalidUtf8IsReplaced) {
  auto r = json::from_body<PriceResponse>("{\"price\":\"0.5\xff\"}");
  ASSERT_TRUE(r) << r.error().text();
  // The single byte FF becomes U+FFFD, which is three bytes in UTF-8, and the text before it is
  // untouched.
  EXPECT_EQ(r->price, "0.5\xEF\xBF\xBD");
}

}  // namespace
}  // namespace veltrane::clob
