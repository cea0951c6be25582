// Writers of the order-book records on values no answer text can carry
// (floats that are not finite) and the number kinds that Python sees.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "clob/records/records.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::clob {
namespace {

// A missing key records a test failure and yields a shared null value, so the calling test goes on
// to its next check instead of dereferencing a null pointer. A found value is returned by
// reference into the object, which therefore has to outlive its use.
const json::Value& at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  EXPECT_NE(v, nullptr) << key;
  static const json::Value null;
  return v ? *v : null;
}

TEST(RecordWriters, ServerTimeIsOneIntegerMember) {
  EXPECT_EQ(json::to_compact(json::to_value(ServerTimeResponse{1700000000})),
            R"({"time":1700000000})");
  const json::Value negative = json::to_value(ServerTimeResponse{-5});
  EXPECT_EQ(at(negative, "time").kind(), json::Kind::Int);
  EXPECT_EQ(at(negative, "time").as_int(), -5);
  // The sign picks the kind, not the size: -5 stays Int, while the largest signed 64-bit number
  // becomes UInt and must still print every digit.
  const json::Value large =
      json::to_value(ServerTimeResponse{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(at(large, "time").kind(), json::Kind::UInt);
  EXPECT_EQ(json::to_compact(large), R"({"time":9223372036854775807})");
}

// JSON has no spelling for NaN or infinity, so each such double has to come out as null, with its
// key kept. The check covers top-level fields, a token nested in an array and a history point.
TEST(RecordWriters, FloatsThatAreNotFiniteAreNull) {
  ClobMarket market;
  market.condition_id = "c";
  market.minimum_order_size = std::numeric_limits<double>::quiet_NaN();
  market.minimum_tick_size = std::numeric_limits<double>::infinity();
  market.tokens.push_back(ClobMarketToken{"t", "Yes", -std::numeric_limits<double>::infinity(), {}});
  const json::Value v = json::to_value(market);
  EXPECT_TRUE(at(v, "minimum_order_size").is_null());
  EXPECT_TRUE(at(v, "minimum_tick_size").is_null());
  EXPECT_TRUE(at(at(v, "tokens").as_array().at(0), "price").is_null());

  PricesHistoryResponse history;
  history.history.push_back({1, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(json::to_compact(json::to_value(history)),
            R"({"history":[{"p":null,"t":1}]})");
}

TEST(RecordWriters, NumberKindsFollowTheRecordTypes) {
  // Price and order size are written here as whole numbers, 1 and 5, yet must be written back as
  // Float, because the record's field type decides the kind and not the spelling in the input.
  auto market = json::from_body<ClobMarket>(
      R"({"condition_id":"c","tokens":[{"outcome":"Yes","price":1}],"minimum_order_size":5,)"
      R"("active":true,"closed":false,"archived":false})");
  ASSERT_TRUE(market) << market.error().text();
  const json::Value m = json::to_value(*market);
  EXPECT_EQ(at(m, "minimum_order_size").kind(), json::Kind::Float);
  EXPECT_EQ(at(at(m, "tokens").as_array().at(0), "price").kind(), json::Kind::Float);

  EXPECT_EQ(at(json::to_value(FeeRateResponse{4294967295u}), "base_fee").kind(), json::Kind::UInt);

  PricesHistoryResponse history;
  // Kinds are chosen value by value within one list: time -1 gives Int and time 1 gives UInt,
  // while the price 1.0 stays Float although it is whole.
  history.history.push_back({-1, 0.5});
  history.history.push_back({1, 1.0});
  const json::Value h = json::to_value(history);
  const json::ArrayView points = at(h, "history").as_array();
  EXPECT_EQ(at(points.at(0), "t").kind(), json::Kind::Int);
  EXPECT_EQ(at(points.at(1), "t").kind(), json::Kind::UInt);
  EXPECT_EQ(at(points.at(1), "p").kind(), json::Kind::Float);
}

TEST(RecordWriters, LevelListIsPutUnderItsKeyAsDecimalTexts) {
  OrderLevel level{*json::Decimal::parse("0.050"), *json::Decimal::parse("-12")};
  json::ObjectBuilder object;
  // This placeholder must vanish: putting the list under the same key replaces it rather than
  // adding a second "bids".
  object.put("bids", json::Value::string(std::string("replaced")));
  json_object_put_order_level_list(object, "bids", {level, level});
  json_object_put_order_level_list(object, "asks", {});
  // Keys come out sorted, so "asks" leads although it was put last, and an empty list is written
  // as [] rather than left out. Decimals keep their text, including the trailing zero of 0.050,
  // and equal levels are not merged.
  EXPECT_EQ(json::to_compact(std::move(object).finish()),
            R"({"asks":[],"bids":[{"price":"0.050","size":"-12"},{"price":"0.050","size":"-12"}]})");
}

}  // namespace
}  // namespace veltrane::clob
