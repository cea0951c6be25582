#include "data/v2/send.hpp"

#include <utility>

namespace veltrane::data::v2 {

namespace {

// The member `key` of an object value; null when absent. The member shares
// the object's storage (a copy of a value takes a reference, nothing more).
json::Value take_member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  if (found == nullptr) return json::Value();
  return *found;
}

}  // namespace

core::Request with_cursor(core::Request request, std::optional<std::string> cursor) {
  if (cursor) request = core::request_push_str(std::move(request), "cursor", std::move(*cursor));
  return request;
}

PageValue split_page_value(json::Value page) {
  PageValue out;
  out.next_cursor = next_cursor_of(page);
  out.rows = take_member(page, "data");
  out.pagination = take_member(page, "pagination");
  return out;
}

json::Value envelope_payload_value(json::Value envelope) { return take_member(envelope, "data"); }

V2Result<PageValue> v2_send_page_value_with(core::Request request,
                                            std::optional<std::string> cursor,
                                            PageValueReader read) {
  return v2_send(with_cursor(std::move(request), std::move(cursor)), read);
}

V2Result<json::Value> v2_send_envelope_value_with(core::Request request, PayloadValueReader read) {
  return v2_send(std::move(request), read);
}

}  // namespace veltrane::data::v2
