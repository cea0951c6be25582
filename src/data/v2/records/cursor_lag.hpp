// One lagging ingestion cursor of the service status: the cursor's name
// (`source`), a block number and its lag, none of them interpreted. It lives
// only inside IngestionFreshness (the list `lagging` and the optional
// `most_lagged`) and reaches Python as a dict there. All three fields are
// required and never null; negative numbers are taken as sent.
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

struct CursorLag {
  std::int64_t behind_max = 0;
  std::int64_t block = 0;
  std::string source;

  static constexpr std::string_view json_name = "CursorLag";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&CursorLag::behind_max>("behind_max"),
        json::field<&CursorLag::block>("block"),
        json::field<&CursorLag::source>("source"),
    };
  }
};

// One cursor (object or array form) at the reader's position, whitespace
// first allowed; on success the position is just after its closing bracket.
// On failure only the positioned error comes back.
std::expected<CursorLag, json::Error> read_cursor_lag(json::Reader& r);
// A JSON array of cursors, in order; the first failing element fails all.
std::expected<std::vector<CursorLag>, json::Error> read_cursor_lag_list(json::Reader& r);
// null gives none; anything else is read as one cursor.
std::expected<std::optional<CursorLag>, json::Error> read_optional_cursor_lag(json::Reader& r);

}  // namespace veltrane::data::v2
