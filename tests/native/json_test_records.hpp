// Records used by the JSON tests and the fuzz target: small copies of the
// shapes the services send, one per reading rule worth exercising.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::json::test {

struct FeeRate {
  std::uint32_t base_fee = 0;
  static constexpr std::string_view json_name = "FeeRateResponse";
  static constexpr auto json_fields() { return std::array{field<&FeeRate::base_fee>("base_fee")}; }
};

struct NegRisk {
  bool neg_risk = false;
  static constexpr std::string_view json_name = "NegRiskResponse";
  static constexpr auto json_fields() { return std::array{field<&NegRisk::neg_risk>("neg_risk")}; }
};

// A string or a number, kept as text; anything else is refused after the
// whole value was read, so the record positions the message.
inline bool read_tick_text(Reader& r, std::string& out) {
  Value v;
  if (!r.read_value(v)) return false;
  if (v.kind() == Kind::String) {
    out = v.as_string();
    return true;
  }
  if (is_number(v)) {
    out = number_text(v);
    return true;
  }
  return r.fail("expected string or number for tick size");
}

struct TickSize {
  std::string minimum_tick_size;
  static constexpr std::string_view json_name = "TickSizeResponse";
  static constexpr auto json_fields() {
    return std::array{field<&TickSize::minimum_tick_size, read_tick_text>("minimum_tick_size")};
  }
};

struct Spread {
  std::optional<std::string> token_id;
  std::string spread;
  std::optional<std::string> bid;
  std::optional<std::string> ask;
  static constexpr std::string_view json_name = "SpreadResponse";
  static constexpr auto json_fields() {
    return std::array{field<&Spread::token_id>("token_id"), field<&Spread::spread>("spread"),
                      field<&Spread::bid>("bid"), field<&Spread::ask>("ask")};
  }
};

struct OrderLevel {
  Decimal price;
  Decimal size;
  static constexpr std::string_view json_name = "OrderLevel";
  static constexpr auto json_fields() {
    return std::array{field<&OrderLevel::price>("price"), field<&OrderLevel::size>("size")};
  }
};

struct OrderBook {
  std::string market;
  std::string asset_id;
  std::vector<OrderLevel> bids;
  std::vector<OrderLevel> asks;
  std::string timestamp;
  std::string hash;
  std::optional<std::string> min_order_size;
  std::optional<std::string> tick_size;
  std::optional<bool> neg_risk;
  std::optional<std::string> last_trade_price;
  static constexpr std::string_view json_name = "OrderBook";
  static constexpr auto json_fields() {
    return std::array{
        field<&OrderBook::market>("market"),
        field<&OrderBook::asset_id>("asset_id"),
        field<&OrderBook::bids>("bids"),
        field<&OrderBook::asks>("asks"),
        field<&OrderBook::timestamp>("timestamp"),
        field<&OrderBook::hash>("hash"),
        field<&OrderBook::min_order_size>("min_order_size"),
        field<&OrderBook::tick_size>("tick_size"),
        field<&OrderBook::neg_risk>("neg_risk", Presence::Defaulted),
        field<&OrderBook::last_trade_price>("last_trade_price"),
    };
  }
};

// A catalogue-style record: a required id, list members that default to
// empty (one in the middle of the array form), free-form JSON and a map.
struct Comment {
  std::string id;
  std::optional<std::string> body;
  std::optional<std::int64_t> parentEntityID;
  std::optional<DateTime> createdAt;
  std::optional<Value> profileImageOptimized;
  std::optional<Value> rewards;
  std::optional<double> volume;
  bool active = false;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> count;
  std::vector<Comment> replies;
  std::optional<std::int32_t> rank;
  static constexpr std::string_view json_name = "Comment";
  static constexpr auto json_fields() {
    return std::array{
        field<&Comment::id>("id"),
        field<&Comment::body>("body"),
        field<&Comment::parentEntityID>("parentEntityID"),
        field<&Comment::createdAt>("createdAt"),
        field<&Comment::profileImageOptimized>("profileImageOptimized"),
        field<&Comment::rewards, read_optional_map>("rewards"),
        field<&Comment::volume>("volume"),
        field<&Comment::active>("active", Presence::Defaulted),
        field<&Comment::tags>("tags", Presence::Defaulted),
        field<&Comment::count>("count"),
        field<&Comment::replies>("replies", Presence::Defaulted),
        field<&Comment::rank>("rank"),
    };
  }
};

// Every plain number kind, for the number rules.
struct Numbers {
  std::optional<std::int32_t> i32;
  std::optional<std::uint32_t> u32;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  std::optional<double> f64;
  static constexpr std::string_view json_name = "Numbers";
  static constexpr auto json_fields() {
    return std::array{field<&Numbers::i32>("i32"), field<&Numbers::u32>("u32"),
                      field<&Numbers::i64>("i64"), field<&Numbers::u64>("u64"),
                      field<&Numbers::f64>("f64")};
  }
};

// The same numbers under the option that makes a skipped member's number,
// cut off by the end of the text, fail as a read one does.
struct EofNumbers {
  std::optional<double> f64;
  static constexpr std::string_view json_name = "EofNumbers";
  static constexpr RecordOptions json_options{.skipped_number_eof = true};
  static constexpr auto json_fields() { return std::array{field<&EofNumbers::f64>("f64")}; }
};

// Rows with what only the Python class reads (an attribute name, a field
// with no attribute, the record's options), and trailing fields the array
// form may leave out; `active` defaults to true, so a field left out must
// take the default record's value, not the type's.
struct Listing {
  std::string conditionId;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool active = true;
  static constexpr std::string_view json_name = "Listing";
  static constexpr RecordOptions json_options{.class_name = "MarketListing",
                                              .naming = Naming::SnakeCase};
  static constexpr auto json_fields() {
    return std::array{
        field<&Listing::conditionId>("conditionId").named("condition"),
        field<&Listing::note>("note").unexposed(),
        field<&Listing::tags>("tags", Presence::Defaulted),
        field<&Listing::active>("active", Presence::Defaulted),
    };
  }
};

// Reads `text` as T: "ok" or the error text with its position.
template <class T>
std::string outcome(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string("ok") : r.error().text();
}

}  // namespace veltrane::json::test
