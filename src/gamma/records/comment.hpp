// The catalogue's comment records: a comment, its author profile with the
// author's positions, its reactions, and the kind of entity it stands under.
// Each record is described once; the JSON platform reads and writes it:
//
//   auto comments = json::from_body<std::vector<gamma::Comment>>(body);
//   json::Value v = json::to_value(comments->front());  // every key, absent as null
//
// Date-times are parsed into UTC instants and written back in UTC with 0, 3,
// 6 or 9 fraction digits; the offset the service used is not kept. As in
// every catalogue record, a number cut off by the end of the text inside a
// skipped member fails as a read one does ("EOF while parsing a value").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::gamma {

// The kind of catalogue entity a comment stands under. The service's names
// are matched exactly, case included; any other name is Unknown (its text is
// not kept, and an unknown name is not an error).
enum class ParentEntityType : std::uint8_t { Event, Series, PerpsAsset, Unknown };

// "Event", "Series", "PerpsAsset" or "Unknown".
std::string_view parent_entity_type_name(ParentEntityType kind) noexcept;
// The kind a service name stands for: Unknown for every other text.
ParentEntityType parent_entity_type_from_name(std::string_view name) noexcept;

// One position of a comment's author: the service's texts, never numbers.
struct CommentPosition {
  std::optional<std::string> token_id;
  std::optional<std::string> position_size;

  static constexpr std::string_view json_name = "CommentPosition";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&CommentPosition::token_id>("tokenId"),
        json::field<&CommentPosition::position_size>("positionSize"),
    };
  }
};

// The author block of a comment or a reaction. Nothing is required: {} is a
// profile with nothing known and no positions.
struct CommentProfile {
  std::optional<std::string> name;
  std::optional<std::string> pseudonym;
  std::optional<bool> display_username_public;
  std::optional<std::string> bio;
  std::optional<bool> is_mod;
  std::optional<bool> is_creator;
  std::optional<std::string> proxy_wallet;
  std::optional<std::string> base_address;
  std::optional<std::string> profile_image;
  // Whatever JSON the service sends here, kept as it came; null is absent.
  std::optional<json::Value> profile_image_optimized;
  std::vector<CommentPosition> positions;

  static constexpr std::string_view json_name = "CommentProfile";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&CommentProfile::name>("name"),
        json::field<&CommentProfile::pseudonym>("pseudonym"),
        json::field<&CommentProfile::display_username_public>("displayUsernamePublic"),
        json::field<&CommentProfile::bio>("bio"),
        json::field<&CommentProfile::is_mod>("isMod"),
        json::field<&CommentProfile::is_creator>("isCreator"),
        json::field<&CommentProfile::proxy_wallet>("proxyWallet"),
        json::field<&CommentProfile::base_address>("baseAddress"),
        json::field<&CommentProfile::profile_image>("profileImage"),
        json::field<&CommentProfile::profile_image_optimized>("profileImageOptimized"),
        // Empty when left out, also when an array form ends before it; null
        // is refused like any list.
        json::field<&CommentProfile::positions>("positions", json::Presence::Defaulted),
    };
  }
};

// One reaction to a comment. Its key "commentID" ends in capitals, unlike
// the others; the comment id is an integer while the reaction's own id is
// text.
struct CommentReaction {
  std::string id;
  std::optional<std::int64_t> comment_id;
  std::optional<std::string> reaction_type;
  std::optional<std::string> icon;
  std::optional<std::string> user_address;
  std::optional<json::DateTime> created_at;
  std::optional<CommentProfile> profile;

  static constexpr std::string_view json_name = "CommentReaction";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&CommentReaction::id>("id"),
        json::field<&CommentReaction::comment_id>("commentID").fixed("comment_id"),
        json::field<&CommentReaction::reaction_type>("reactionType"),
        json::field<&CommentReaction::icon>("icon"),
        json::field<&CommentReaction::user_address>("userAddress"),
        json::field<&CommentReaction::created_at>("createdAt"),
        json::field<&CommentReaction::profile>("profile"),
    };
  }
};

// One comment, as every comment route answers (a JSON array of them, also
// for one comment asked for by id).
struct Comment {
  std::string id;
  std::optional<std::string> body;
  std::optional<ParentEntityType> parent_entity_type;
  std::optional<std::int64_t> parent_entity_id;
  std::optional<std::string> parent_comment_id;
  std::optional<std::string> user_address;
  std::optional<std::string> reply_address;
  std::optional<json::DateTime> created_at;
  std::optional<json::DateTime> updated_at;
  std::optional<CommentProfile> profile;
  std::vector<CommentReaction> reactions;
  std::optional<std::int64_t> report_count;
  std::optional<std::int64_t> reaction_count;

  static constexpr std::string_view json_name = "Comment";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Comment::id>("id"),
        json::field<&Comment::body>("body"),
        json::field<&Comment::parent_entity_type>("parentEntityType"),
        json::field<&Comment::parent_entity_id>("parentEntityID").fixed("parent_entity_id"),
        json::field<&Comment::parent_comment_id>("parentCommentID").fixed("parent_comment_id"),
        json::field<&Comment::user_address>("userAddress"),
        json::field<&Comment::reply_address>("replyAddress"),
        json::field<&Comment::created_at>("createdAt"),
        json::field<&Comment::updated_at>("updatedAt"),
        json::field<&Comment::profile>("profile"),
        // Empty when left out, also when an array form ends before it (the
        // two counts after it must still be there).
        json::field<&Comment::reactions>("reactions", json::Presence::Defaulted),
        json::field<&Comment::report_count>("reportCount"),
        json::field<&Comment::reaction_count>("reactionCount"),
    };
  }
};

}  // namespace veltrane::gamma

namespace veltrane::json {

// The parent kind is read from a name given as a JSON string ("Event") or
// as an object with that name as its one key and null as its value
// ({"Event": null}); null around it is handled by the optional. Any other
// value fails with "expected value"; an object key that is not a string
// with "invalid type: <found>, expected variant identifier"; a member value
// other than null with "invalid type: <found>, expected unit"; a second
// member with "expected value". Written as the kind's name.
template <>
struct Codec<gamma::ParentEntityType> {
  static bool read(Reader& r, gamma::ParentEntityType& out);
  static Value write(gamma::ParentEntityType v) {
    return Value::string(gamma::parent_entity_type_name(v));
  }
};

}  // namespace veltrane::json
