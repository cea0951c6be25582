// The builder records: the builder leaderboard ("/v1/builders/leaderboard",
// BuilderRanking) and the builder volume ("/v1/builders/volume",
// BuilderVolume). Both are read under the service's camelCase keys but
// written for Python in snake_case ("active_users", "builder_logo").
//
//   auto rows = data::read_builder_volume_list(body);
//   auto ranking = json::from_body<std::vector<data::BuilderRanking>>(body);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data {

// `rank` is the service's text, never a number. The array form holds all
// six elements; the logo may be null there.
struct BuilderRanking {
  std::string rank;
  std::string builder;
  double volume = 0.0;
  std::uint64_t active_users = 0;
  bool verified = false;
  std::optional<std::string> builder_logo;

  static constexpr std::string_view json_name = "BuilderRanking";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  static constexpr auto json_fields() {
    using B = BuilderRanking;
    return std::array{
        json::field<&B::rank>("rank"),
        json::field<&B::builder>("builder"),
        json::field<&B::volume>("volume"),
        json::field<&B::active_users>("activeUsers").written("active_users"),
        json::field<&B::verified>("verified"),
        json::field<&B::builder_logo>("builderLogo").written("builder_logo"),
    };
  }
};

// One builder's volume for the period `dt` (the service's text).
struct BuilderVolume {
  std::string dt;
  std::string builder;
  std::optional<std::string> builder_logo;
  bool verified = false;
  double volume = 0.0;
  std::uint64_t active_users = 0;
  std::string rank;

  static constexpr std::string_view json_name = "BuilderVolume";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase};
  static constexpr auto json_fields() {
    using B = BuilderVolume;
    return std::array{
        json::field<&B::dt>("dt"),
        json::field<&B::builder>("builder"),
        json::field<&B::builder_logo>("builderLogo").written("builder_logo"),
        json::field<&B::verified>("verified"),
        json::field<&B::volume>("volume"),
        json::field<&B::active_users>("activeUsers").written("active_users"),
        json::field<&B::rank>("rank"),
    };
  }
};

// One row at the reader's position, in object or array form.
inline bool read_builder_volume(json::Reader& r, BuilderVolume& out) { return json::read(r, out); }

// A whole answer body: one JSON array of rows, only whitespace after it.
inline std::expected<std::vector<BuilderVolume>, json::Error> read_builder_volume_list(
    std::string_view body) {
  return json::from_body<std::vector<BuilderVolume>>(body);
}

}  // namespace veltrane::data
