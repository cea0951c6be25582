// Text arguments into the enumerations of the first-generation methods.
//
// A converter upper-cases the text (full Unicode case mapping) and compares
// it exactly with its accepted names; anything else is a ValueError
// "invalid value '<text as given>', expected one of: <names joined by ', '>".
// No trimming, no abbreviations. The converters make no interpreter call, so
// they may run in a method body or inside a request on an exchange thread.
//
// Each converter yields the enumerator at the accepted name's position in
// its enumeration: call it with the service's enumeration type, e.g.
// `parse_side_arg<clob::Side>(text)`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bindings/py/error.hpp"

namespace veltrane::bindings {

struct EnumName {
  std::string_view name;
  std::uint8_t value;  // the position in the service's enumeration
};

// The upper-cased text as far as it can equal an accepted name: every
// accepted name is ASCII, so a character whose upper case is not ASCII makes
// the result unmatchable (nothing is returned then).
std::optional<std::string> upper_ascii_form(std::string_view text);

// The value of the matching name, or the ValueError.
std::expected<std::uint8_t, py::Error> parse_enum_name(std::string_view text,
                                                       std::span<const EnumName> names);

inline constexpr EnumName kSideNames[] = {{"BUY", 0}, {"SELL", 1}};
inline constexpr EnumName kTimePeriodNames[] = {{"DAY", 0}, {"WEEK", 1}, {"MONTH", 2}, {"ALL", 3}};
// DEPOSIT (6), WITHDRAWAL (7) and YIELD (8) are refused and not listed.
inline constexpr EnumName kActivityTypeNames[] = {
    {"TRADE", 0},  {"SPLIT", 1},         {"MERGE", 2},           {"REDEEM", 3},        {"REWARD", 4},
    {"CONVERSION", 5}, {"MAKER_REBATE", 9}, {"REFERRAL_REWARD", 10}, {"TAKER_REBATE", 11},
};
inline constexpr EnumName kSortDirectionNames[] = {{"ASC", 0}, {"DESC", 1}};
inline constexpr EnumName kActivitySortByNames[] = {{"TIMESTAMP", 0}, {"TOKENS", 1}, {"CASH", 2}};
inline constexpr EnumName kPositionSortByNames[] = {
    {"CURRENT", 0},   {"INITIAL", 1},   {"TOKENS", 2}, {"CASH_PNL", 3},  {"PERCENT_PNL", 4},
    {"TITLE", 5},     {"RESOLVING", 6}, {"PRICE", 7},  {"AVG_PRICE", 8},
};
inline constexpr EnumName kFilterTypeNames[] = {{"CASH", 0}, {"TOKENS", 1}};
inline constexpr EnumName kLeaderboardCategoryNames[] = {
    {"OVERALL", 0}, {"POLITICS", 1}, {"SPORTS", 2},  {"ESPORTS", 3},   {"CRYPTO", 4}, {"CULTURE", 5},
    {"MENTIONS", 6}, {"WEATHER", 7}, {"ECONOMICS", 8}, {"TECH", 9}, {"FINANCE", 10},
};
inline constexpr EnumName kLeaderboardOrderByNames[] = {{"PNL", 0}, {"VOL", 1}};
inline constexpr EnumName kClosedPositionSortByNames[] = {
    {"REALIZED_PNL", 0}, {"TITLE", 1}, {"PRICE", 2}, {"AVG_PRICE", 3}, {"TIMESTAMP", 4},
};
inline constexpr EnumName kParentEntityTypeNames[] = {{"EVENT", 0}, {"SERIES", 1}, {"PERPSASSET", 2}};

template <class E>
std::expected<E, py::Error> parse_enum_arg(std::string_view text, std::span<const EnumName> names) {
  std::expected<std::uint8_t, py::Error> v = parse_enum_name(text, names);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<E>(*v);
}

template <class E>
std::expected<E, py::Error> parse_side_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kSideNames);
}
template <class E>
std::expected<E, py::Error> parse_time_period_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kTimePeriodNames);
}
template <class E>
std::expected<E, py::Error> parse_activity_type_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kActivityTypeNames);
}
template <class E>
std::expected<E, py::Error> parse_sort_direction_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kSortDirectionNames);
}
template <class E>
std::expected<E, py::Error> parse_activity_sort_by_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kActivitySortByNames);
}
template <class E>
std::expected<E, py::Error> parse_position_sort_by_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kPositionSortByNames);
}
template <class E>
std::expected<E, py::Error> parse_filter_type_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kFilterTypeNames);
}
template <class E>
std::expected<E, py::Error> parse_leaderboard_category_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kLeaderboardCategoryNames);
}
template <class E>
std::expected<E, py::Error> parse_leaderboard_order_by_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kLeaderboardOrderByNames);
}
template <class E>
std::expected<E, py::Error> parse_closed_position_sort_by_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kClosedPositionSortByNames);
}
template <class E>
std::expected<E, py::Error> parse_parent_entity_type_arg(std::string_view t) {
  return parse_enum_arg<E>(t, kParentEntityTypeNames);
}

}  // namespace veltrane::bindings
