// The builders board of the second-generation trading-data service: one
// builder's place for a time window ("/v2/builders/leaderboard", a page of
// BuilderStanding) and one builder's volume in one time bucket
// ("/v2/builders/volume", an envelope of a list of BuilderVolumePoint).
// Every field is required and never null; keys are snake_case, declared in
// alphabetical order, which is also the order of the array form. `rank` and
// `active_users` are 64-bit counters in both records.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data::v2 {

struct BuilderStanding {
  std::uint64_t active_users = 0;
  std::string builder_code;
  std::string builder_name;
  std::string profile_image;  // stored as it arrives
  std::uint64_t rank = 0;
  bool verified = false;
  double volume = 0;

  static constexpr std::string_view json_name = "BuilderStanding";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&BuilderStanding::active_users>("active_users"),
        json::field<&BuilderStanding::builder_code>("builder_code"),
        json::field<&BuilderStanding::builder_name>("builder_name"),
        json::field<&BuilderStanding::profile_image>("profile_image"),
        json::field<&BuilderStanding::rank>("rank"),
        json::field<&BuilderStanding::verified>("verified"),
        json::field<&BuilderStanding::volume>("volume"),
    };
  }
};

struct BuilderVolumePoint {
  std::uint64_t active_users = 0;
  std::string builder_code;
  std::string builder_name;
  std::string date;  // names the bucket; plain text, no date format checked
  std::string profile_image;
  std::uint64_t rank = 0;
  bool verified = false;
  double volume = 0;

  static constexpr std::string_view json_name = "BuilderVolumePoint";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&BuilderVolumePoint::active_users>("active_users"),
        json::field<&BuilderVolumePoint::builder_code>("builder_code"),
        json::field<&BuilderVolumePoint::builder_name>("builder_name"),
        json::field<&BuilderVolumePoint::date>("date"),
        json::field<&BuilderVolumePoint::profile_image>("profile_image"),
        json::field<&BuilderVolumePoint::rank>("rank"),
        json::field<&BuilderVolumePoint::verified>("verified"),
        json::field<&BuilderVolumePoint::volume>("volume"),
    };
  }
};

// One record (object or array form) at the reader's position, whitespace
// first allowed; on success the position is just after its closing bracket.
// On failure only the positioned error comes back. null is not a record.
std::expected<BuilderStanding, json::Error> read_builder_standing(json::Reader& r);
std::expected<BuilderVolumePoint, json::Error> read_builder_volume_point(json::Reader& r);

// A JSON array of rows, in order; the first failing element fails all.
std::expected<std::vector<BuilderStanding>, json::Error> read_builder_standing_list(
    json::Reader& r);
std::expected<std::vector<BuilderVolumePoint>, json::Error> read_builder_volume_point_list(
    json::Reader& r);

}  // namespace veltrane::data::v2
