// The catalogue's small answers: the count of an event's tweets or comments,
// and the paging cursor record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace veltrane::gamma {

// {"count": n}; other members are skipped.
struct CountResponse {
  std::uint64_t count = 0;

  static constexpr std::string_view json_name = "CountResponse";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{json::field<&CountResponse::count>("count")};
  }
};

// A page cursor. No route answers with one today; the class exists so that
// Python sees the same record set as the service describes. The attribute
// `next_cursor` tries "nextCursor", then "next_cursor".
struct Cursor {
  std::optional<std::string> nextCursor;

  static constexpr std::string_view json_name = "Cursor";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{json::field<&Cursor::nextCursor>("nextCursor")};
  }
};

}  // namespace veltrane::gamma
