// The resolution state of one market ("/v2/resolutions", an envelope of a
// list of Resolution). Nothing here interprets the texts: identifiers,
// prices, times and status words pass through as sent, and the prices,
// `log_index` and the times are texts, never numbers. Seven fields are
// required; the other twelve are none when absent or null and are written
// back as null. `payouts` none (written null) is not the same as an empty
// list (written []). Keys are snake_case, declared in alphabetical order,
// which is also the order of the array form ("struct Resolution with 19
// elements"), where every position must be there, optional ones included.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct Resolution {
  std::optional<std::string> condition_id;
  bool extended_review = false;
  std::string last_update_timestamp;
  std::string log_index;
  std::optional<std::string> market_type;
  bool new_version_q = false;
  std::optional<std::vector<std::int64_t>> payouts;
  std::optional<std::string> price;
  std::optional<std::string> proposed_price;
  std::optional<std::string> question_id;
  std::optional<std::string> reporter;
  std::optional<std::string> reproposed_price;
  std::optional<std::string> resolution_source;
  std::optional<std::string> resolved_at;
  std::optional<std::int64_t> resolved_block;
  std::string status;
  std::string transaction_hash;
  std::optional<bool> was_arbitrated;
  bool was_disputed = false;

  static constexpr std::string_view json_name = "Resolution";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Resolution::condition_id>("condition_id"),
        json::field<&Resolution::extended_review>("extended_review"),
        json::field<&Resolution::last_update_timestamp>("last_update_timestamp"),
        json::field<&Resolution::log_index>("log_index"),
        json::field<&Resolution::market_type>("market_type"),
        json::field<&Resolution::new_version_q>("new_version_q"),
        json::field<&Resolution::payouts>("payouts"),
        json::field<&Resolution::price>("price"),
        json::field<&Resolution::proposed_price>("proposed_price"),
        json::field<&Resolution::question_id>("question_id"),
        json::field<&Resolution::reporter>("reporter"),
        json::field<&Resolution::reproposed_price>("reproposed_price"),
        json::field<&Resolution::resolution_source>("resolution_source"),
        json::field<&Resolution::resolved_at>("resolved_at"),
        json::field<&Resolution::resolved_block>("resolved_block"),
        json::field<&Resolution::status>("status"),
        json::field<&Resolution::transaction_hash>("transaction_hash"),
        json::field<&Resolution::was_arbitrated>("was_arbitrated"),
        json::field<&Resolution::was_disputed>("was_disputed"),
    };
  }
};

// One resolution (object or array form) at the reader's position,
// whitespace first allowed; on success the position is just after its
// closing bracket. On failure only the positioned error comes back.
std::expected<Resolution, json::Error> read_resolution(json::Reader& r);
// A JSON array of resolutions, in order; the first failing element fails all.
std::expected<std::vector<Resolution>, json::Error> read_resolution_list(json::Reader& r);

}  // namespace veltrane::data::v2
