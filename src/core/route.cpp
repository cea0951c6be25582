/*
 * Expands a route's path pattern in one pass, left to right.
 */
#include "core/route.hpp"


namespace veltrane::core {

namespace detail {

std::string fill_path(std::string_view pattern, const std::vector<std::string>& segments) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Once segments run out, "{}" stays as text: "/a/{}/{}" with only "x" gives "/a/x/{}".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next < segments.size()) {
      out += segments[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace detail
}  // namespace veltrane::core
