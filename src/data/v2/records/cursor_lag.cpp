/*
 * Reads a lagging cursor in three shapes, single, list or nullable, all sharing the field table of
 * CursorLag.
 */
#include "data/v2/records/cursor_lag.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<CursorLag, json::Error> read_cursor_lag(json::Reader& r) {
  return json::read_one<CursorLag>(r);
}

std::expected<std::vector<CursorLag>, json::Error> read_cursor_lag_list(json::Reader& r) {
  return json::read_one<std::vector<CursorLag>>(r);
}

std::expected<std::optional<CursorLag>, json::Error> read_optional_cursor_lag(json::Reader& r) {
  // A null succeeds with an empty optional, so callers must test both layers.
  return json::read_one<std::optional<CursorLag>>(r);
}

}  // namespace veltrane::data::v2
