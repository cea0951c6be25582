// The service status ("/v2/status", an envelope of one ServiceStatus): how
// fresh the served data is, not whether the service is up. A tree of four
// records: the status, its `ingestion` part (IngestionFreshness, with its
// lagging cursors) and its `serving` part (ServingFreshness, with one
// ServingMechanism per way of serving). Both lists and both parts are
// required (an absent list is a missing field, not an empty one); the
// optional fields are none when absent or null and are written back as
// null. Texts are kept as sent, never interpreted. Keys are snake_case,
// declared in alphabetical order, which is also the order of the array form;
// a nested record or list element may come in either form whatever the form
// of its parent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/cursor_lag.hpp"
#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct IngestionFreshness {
  std::int64_t chain_id = 0;
  std::uint64_t cursors = 0;  // the one unsigned number of the tree
  std::vector<CursorLag> lagging;
  std::optional<std::int64_t> max_synced_block;
  std::optional<std::int64_t> min_synced_block;
  std::optional<CursorLag> most_lagged;
  std::optional<std::string> network;

  static constexpr std::string_view json_name = "IngestionFreshness";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&IngestionFreshness::chain_id>("chain_id"),
        json::field<&IngestionFreshness::cursors>("cursors"),
        json::field<&IngestionFreshness::lagging>("lagging"),
        json::field<&IngestionFreshness::max_synced_block>("max_synced_block"),
        json::field<&IngestionFreshness::min_synced_block>("min_synced_block"),
        json::field<&IngestionFreshness::most_lagged>("most_lagged"),
        json::field<&IngestionFreshness::network>("network"),
    };
  }
};

struct ServingMechanism {
  std::int64_t age_seconds = 0;
  std::optional<std::int64_t> blocks_behind;
  std::string name;

  static constexpr std::string_view json_name = "ServingMechanism";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ServingMechanism::age_seconds>("age_seconds"),
        json::field<&ServingMechanism::blocks_behind>("blocks_behind"),
        json::field<&ServingMechanism::name>("name"),
    };
  }
};

struct ServingFreshness {
  std::optional<std::int64_t> lag_seconds;
  std::vector<ServingMechanism> mechanisms;
  std::optional<std::string> worst;

  static constexpr std::string_view json_name = "ServingFreshness";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ServingFreshness::lag_seconds>("lag_seconds"),
        json::field<&ServingFreshness::mechanisms>("mechanisms"),
        json::field<&ServingFreshness::worst>("worst"),
    };
  }
};

struct ServiceStatus {
  std::int64_t age_seconds = 0;
  std::string computed_at;
  IngestionFreshness ingestion;
  ServingFreshness serving;

  static constexpr std::string_view json_name = "ServiceStatus";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ServiceStatus::age_seconds>("age_seconds"),
        json::field<&ServiceStatus::computed_at>("computed_at"),
        json::field<&ServiceStatus::ingestion>("ingestion"),
        json::field<&ServiceStatus::serving>("serving"),
    };
  }
};

// One record (object or array form) at the reader's position, whitespace
// first allowed; on success the position is just after its closing bracket.
// On failure only the positioned error comes back. null is not a record.
std::expected<ServiceStatus, json::Error> read_service_status(json::Reader& r);
std::expected<IngestionFreshness, json::Error> read_ingestion_freshness(json::Reader& r);
std::expected<ServingFreshness, json::Error> read_serving_freshness(json::Reader& r);
std::expected<ServingMechanism, json::Error> read_serving_mechanism(json::Reader& r);

}  // namespace veltrane::data::v2
