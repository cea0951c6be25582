// The catalogue's tag record: a label with its id and slug, carried by
// markets and events in their "tags" lists and returned by the tag routes.
//
//   std::expected<gamma::Tag, json::Error> tag = json::from_body<gamma::Tag>(body);
//   json::Value value = json::to_value(*tag);  // all 11 keys, absent as null
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace veltrane::gamma {

struct Tag {
  std::string id;
  std::string slug;
  std::string label;
  std::optional<bool> forceShow;
  std::optional<std::string> publishedAt;  // dates stay the service's text
  std::optional<std::uint64_t> createdBy;
  std::optional<std::uint64_t> updatedBy;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<bool> forceHide;
  std::optional<bool> isCarousel;

  static constexpr std::string_view json_name = "Tag";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  // The Python class shows eight of the fields, the flags before the dates;
  // publishedAt, createdBy and updatedBy reach Python through to_dict only.
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Tag::id>("id").at(1),
        json::field<&Tag::slug>("slug").at(2),
        json::field<&Tag::label>("label").at(3),
        json::field<&Tag::forceShow>("forceShow").at(4),
        json::field<&Tag::publishedAt>("publishedAt"),
        json::field<&Tag::createdBy>("createdBy"),
        json::field<&Tag::updatedBy>("updatedBy"),
        json::field<&Tag::createdAt>("createdAt").at(7),
        json::field<&Tag::updatedAt>("updatedAt").at(8),
        json::field<&Tag::forceHide>("forceHide").at(5),
        json::field<&Tag::isCarousel>("isCarousel").at(6),
    };
  }
};

}  // namespace veltrane::gamma
