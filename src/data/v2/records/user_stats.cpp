/*
 * Reads one UserStats through the generic JSON reader.
 */
#include "data/v2/records/user_stats.hpp"

#include <utility>

namespace veltrane::data::v2 {

std::expected<std::optional<UserStats>, json::Error> read_user_stats(json::Reader& r) {
  // The optional type lets null succeed as none.
  return json::read_one<std::optional<UserStats>>(r);
}

}  // namespace veltrane::data::v2
