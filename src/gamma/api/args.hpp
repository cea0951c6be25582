// The argument types of the catalogue route rows. An optional argument that
// is absent sends no pair; a list sends one pair per element under the same
// key, in list order (none for an empty list). Path arguments are texts,
// numeric ids included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/route.hpp"

namespace veltrane::gamma::routes {

using core::Method;
using core::query;
using core::query_as;
using core::route;
using core::segment;

using OptU32 = std::optional<std::uint32_t>;
using OptI32 = std::optional<std::int32_t>;
using OptI64 = std::optional<std::int64_t>;
using OptF64 = std::optional<double>;
using OptBool = std::optional<bool>;
using OptText = std::optional<std::string>;
using OptTexts = std::optional<std::vector<std::string>>;
using OptI64s = std::optional<std::vector<std::int64_t>>;

}  // namespace veltrane::gamma::routes
