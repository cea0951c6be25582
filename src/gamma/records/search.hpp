// The catalogue's related-tag and public-search records. Described once; the
// JSON platform reads and writes them:
//
//   auto related = json::from_body<std::vector<gamma::RelatedTag>>(body);
//   auto found = json::from_body<gamma::SearchResponse>(body);
//   json::Value v = json::to_value(*found);  // three arrays, always present
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/event.hpp"
#include "gamma/records/tag.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::gamma {

// One entry of a tag's related tags. The array form may end after any
// member but the first; the members it leaves out are absent.
struct RelatedTag {
  std::string id;
  std::optional<std::uint64_t> tag_id;
  std::optional<std::uint64_t> related_tag_id;
  std::optional<std::int64_t> rank;

  static constexpr std::string_view json_name = "RelatedTag";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&RelatedTag::id>("id"),
        json::field<&RelatedTag::tag_id>("tagID", json::Presence::Defaulted).fixed("tag_id"),
        json::field<&RelatedTag::related_tag_id>("relatedTagID", json::Presence::Defaulted)
            .fixed("related_tag_id"),
        json::field<&RelatedTag::rank>("rank", json::Presence::Defaulted),
    };
  }
};

// One user profile found by a search. Nothing is required; the array form
// holds all six members.
struct SearchProfile {
  std::optional<std::string> name;
  std::optional<bool> display_username_public;
  std::optional<std::string> profile_image;
  std::optional<std::string> pseudonym;
  std::optional<std::string> bio;
  std::optional<std::string> proxy_wallet;

  static constexpr std::string_view json_name = "SearchProfile";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&SearchProfile::name>("name"),
        json::field<&SearchProfile::display_username_public>("displayUsernamePublic"),
        json::field<&SearchProfile::profile_image>("profileImage"),
        json::field<&SearchProfile::pseudonym>("pseudonym"),
        json::field<&SearchProfile::bio>("bio"),
        json::field<&SearchProfile::proxy_wallet>("proxyWallet"),
    };
  }
};

// The answer of a public search. Every list may be left out (empty), in
// either form; null is refused for each. A null entry of `profiles` stays in
// its place, absent, and is written back as null.
struct SearchResponse {
  std::vector<std::optional<SearchProfile>> profiles;
  std::vector<Event> events;
  std::vector<Tag> tags;

  static constexpr std::string_view json_name = "SearchResponse";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&SearchResponse::profiles>("profiles", json::Presence::Defaulted),
        json::field<&SearchResponse::events>("events", json::Presence::Defaulted),
        json::field<&SearchResponse::tags>("tags", json::Presence::Defaulted),
    };
  }
};

}  // namespace veltrane::gamma
