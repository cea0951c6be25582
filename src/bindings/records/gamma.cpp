/*
 * Gathers the catalogue records into the table from which module initialisation creates their
 * Python classes, nested-only records included.
 */
#include "bindings/records/gamma.hpp"

#include "bindings/registry.hpp"

namespace veltrane::bindings {

// The namespace is opened only in this function, which keeps short names such as Event or Tag out
// of bindings.
ClassGroup gamma_record_classes() {
  using namespace gamma;
  // Static storage keeps the returned span valid after the call.
  static const ClassEntry entries[] = {
      record_entry<Market>(),          record_entry<MarketToken>(),
      record_entry<Event>(),           record_entry<SeriesInfo>(),
      record_entry<SeriesData>(),      record_entry<Tag>(),
      record_entry<RelatedTag>(),      record_entry<SportMetadata>(),
      record_entry<Team>(),            record_entry<Comment>(),
      record_entry<CommentProfile>(),  record_entry<CommentReaction>(),
      record_entry<CommentPosition>(), record_entry<CountResponse>(),
      record_entry<Cursor>(),          record_entry<SearchResponse>(),
      record_entry<SearchProfile>(),   record_entry<UserResponse>(),
      record_entry<UserInfo>(),
  };
  return entries;
}

}  // namespace veltrane::bindings
