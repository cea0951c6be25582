// The catalogue's sports records: one sport of "/sports" and one team of
// "/teams" (both answers are JSON arrays of them). Described once; the JSON
// platform reads and writes them:
//
//   auto teams = json::from_body<std::vector<gamma::Team>>(body);
//
// Texts pass through as the service sent them. A team's two dates are parsed
// into UTC instants (written back in UTC, fraction of 0, 3, 6 or 9 digits);
// a sport's createdAt stays text, date-like or not.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::gamma {

struct SportMetadata {
  std::uint64_t id = 0;
  std::string sport;
  std::optional<std::string> image;
  std::optional<std::string> resolution;
  std::optional<std::string> ordering;
  std::optional<std::string> tags;    // one text (the service's list of ids), not a list
  std::optional<std::string> series;  // one text, not a list
  std::optional<std::string> created_at;

  static constexpr std::string_view json_name = "SportMetadata";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&SportMetadata::id>("id"),
        json::field<&SportMetadata::sport>("sport"),
        json::field<&SportMetadata::image>("image"),
        json::field<&SportMetadata::resolution>("resolution"),
        json::field<&SportMetadata::ordering>("ordering"),
        json::field<&SportMetadata::tags>("tags"),
        json::field<&SportMetadata::series>("series"),
        // Kept for to_dict and str; the class has no attribute for it.
        json::field<&SportMetadata::created_at>("createdAt").unexposed(),
    };
  }
};

struct Team {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> league;
  std::optional<std::string> record;
  std::optional<std::string> logo;
  std::optional<std::string> abbreviation;
  std::optional<std::string> alias;
  std::optional<json::DateTime> created_at;
  std::optional<json::DateTime> updated_at;

  static constexpr std::string_view json_name = "Team";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Team::id>("id"),
        json::field<&Team::name>("name"),
        json::field<&Team::league>("league"),
        json::field<&Team::record>("record"),
        json::field<&Team::logo>("logo"),
        json::field<&Team::abbreviation>("abbreviation"),
        json::field<&Team::alias>("alias"),
        json::field<&Team::created_at>("createdAt"),
        json::field<&Team::updated_at>("updatedAt"),
    };
  }
};

}  // namespace veltrane::gamma
