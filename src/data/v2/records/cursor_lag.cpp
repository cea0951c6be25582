#include "data/v2/records/cursor_lag.hpp"

#include <utility>

namespace veltrane::data::v2 {
namespace {

template <class T>
std::expected<T, json::Error> read_one(json::Reader& r) {
  T out{};
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::expected<CursorLag, json::Error> read_cursor_lag(json::Reader& r) {
  return read_one<CursorLag>(r);
}

std::expected<std::vector<CursorLag>, json::Error> read_cursor_lag_list(json::Reader& r) {
  return read_one<std::vector<CursorLag>>(r);
}

std::expected<std::optional<CursorLag>, json::Error> read_optional_cursor_lag(json::Reader& r) {
  return read_one<std::optional<CursorLag>>(r);
}

}  // namespace veltrane::data::v2
