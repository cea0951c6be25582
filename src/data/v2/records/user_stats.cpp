#include "data/v2/records/user_stats.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<std::optional<UserStats>, json::Error> read_user_stats(json::Reader& r) {
  std::optional<UserStats> out;
  if (!json::read(r, out)) return std::unexpected(r.error());
  return out;
}

}  // namespace veltrane::data::v2
