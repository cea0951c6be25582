/*
 * Backs the HTTP model with verb names, case-blind name matching, header storage and proxy lookup.
 * A header block is one string of lines each ended by '\n': add and add_line append to it, and get
 * walks it through for_each, trimming values on reading, not on storing. from_environment copies
 * what getenv returns, so later changes to the environment don't reach the settings.
 */
#include "core/http.hpp"

#include <cstdlib>
#include <initializer_list>

namespace veltrane::core {

std::string_view method_name(Method m) noexcept {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
    case Method::Options: return "OPTIONS";
    case Method::Patch: return "PATCH";
  }
  // Reached only by a value outside the enumeration, as each enumerator returns above.
  return "GET";
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::trim(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The view points into raw_, so it must not be used after add, add_line or clear.
std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
  std::optional<std::string_view> found;
  for_each([&](std::string_view n, std::string_view v) {
    // for_each cannot stop early, so found itself makes later duplicates lose.
    if (!found && ascii_iequals(n, name)) found = v;
  });
  return found;
}

void Headers::add(std::string_view name, std::string_view value) {
  raw_.append(name);
  raw_.append(": ");
  raw_.append(value);
  raw_.push_back('\n');
}

void Headers::add_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The bare CRLF that ends a header block is empty by now and isn't stored.
  if (line.empty()) return;
  raw_.append(line);
  raw_.push_back('\n');
}

ProxySettings ProxySettings::from_environment() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::string v = env(n);
      if (!v.empty()) return v;
    }
    return std::string();
  };
  ProxySettings p;
  std::string all = first({"all_proxy", "ALL_PROXY"});
  p.http = first({"http_proxy"});  // never HTTP_PROXY: a CGI request controls it
  // With all_proxy=a and https_proxy=b, http becomes a and https stays b.
  if (p.http.empty()) p.http = all;
  p.https = first({"https_proxy", "HTTPS_PROXY"});
  if (p.https.empty()) p.https = all;
  p.no_proxy = first({"no_proxy", "NO_PROXY"});
  return p;
}

}  // namespace veltrane::core
