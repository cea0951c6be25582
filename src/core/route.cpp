#include "core/route.hpp"

#include <charconv>
#include <cmath>

namespace veltrane::core {

namespace {
template <class Int>
std::string decimal(Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string query_text(const std::string& v) { return v; }
std::string query_text(bool v) { return v ? "true" : "false"; }
std::string query_text(std::uint32_t v) { return decimal(v); }
std::string query_text(std::uint64_t v) { return decimal(v); }
std::string query_text(std::int32_t v) { return decimal(v); }
std::string query_text(std::int64_t v) { return decimal(v); }

std::string query_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation, shortest digits that read back as v: 1e21 is written
  // out in full, 1e-7 as 0.0000001.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace detail {

std::string fill_path(std::string_view pattern, const std::vector<std::string>& segments) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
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
