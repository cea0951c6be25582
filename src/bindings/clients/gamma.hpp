// What the catalogue client's source files share: the state every instance
// holds, the converters and parameters of several sub-APIs, the adapter to
// the catalogue's sender, and the class objects themselves.
//
// The classes are spread over several files so that each compiles cheaply
// (every request method instantiates its own frames): gamma.cpp has the
// roots, their accessors, the health check and the registration list;
// gamma_<sub-API>.cpp the request methods of one or two sub-APIs each.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "bindings/bindings.hpp"
#include "bindings/records/gamma.hpp"
#include "core/client.hpp"
#include "core/request.hpp"
#include "gamma/send.hpp"

namespace veltrane::bindings::gamma_classes {

template <class T>
using Outcome = boost::asio::awaitable<std::expected<T, py::Error>>;

// What every instance of the catalogue classes holds.
struct GammaState {
  std::shared_ptr<const core::HttpClient> service;
};

// Requests run where the client's transfers do.
inline boost::asio::any_io_executor home_executor(const GammaState& s) {
  return s.service->transport()->executor();
}

// ---- converters ---------------------------------------------------------------

// An int (or anything with __index__) in the signed 32-bit range; outside it
// the interpreter's own OverflowError for a C long that is too small.
std::expected<std::int32_t, py::Error> extract_i32(PyObject* obj);

// An id or slug goes into the URL path as one escaped segment; "." and ".."
// would still climb out of "/markets/" or "/events/" when the URL is joined,
// so they are refused here, at the call, before anything is sent.
template <const char* What>
std::expected<std::string, py::Error> extract_segment(PyObject* obj) {
  std::expected<std::string, py::Error> text = py::extract_string(obj);
  if (!text) return text;
  std::expected<std::string, core::CoreError> segment = core::path_segment(*text, What);
  if (!segment) return std::unexpected(to_error(segment.error()));
  return text;
}

inline constexpr char kIdName[] = "id";
inline constexpr char kSlugName[] = "slug";
inline constexpr char kAddressName[] = "address";

// How a route row reaches the catalogue service (method.hpp, route_method).
struct GammaCalls {
  static const core::HttpClient& api(const GammaState& s) { return *s.service; }
  template <class Row, class... A>
  static auto send_value(const Row& row, const core::HttpClient& client, A&&... a) {
    return gamma::gamma_send_value(row, client, std::forward<A>(a)...);
  }
};

// ---- rows ---------------------------------------------------------------------

template <class Maker, class... Params>
constexpr auto row(const char* name, const auto& route, Maker maker, Params... params) {
  return route_method<GammaCalls>(name, route, maker, params...);
}

inline constexpr auto kId = required("id", &extract_segment<kIdName>);
inline constexpr auto kSlug = required("slug", &extract_segment<kSlugName>);
inline constexpr auto kLimit = optional("limit", py::extract_u32);
inline constexpr auto kOffset = optional("offset", py::extract_u32);
inline constexpr auto kOrder = optional("order", py::extract_string);
inline constexpr auto kAscending = optional("ascending", py::extract_bool);
inline constexpr auto kIds = optional("id", py::extract_int_list);
inline constexpr auto kSlugs = optional("slug", py::extract_string_list);
inline constexpr auto kTagId = optional("tag_id", py::extract_i64);
inline constexpr auto kArchived = optional("archived", py::extract_bool);
inline constexpr auto kClosed = optional("closed", py::extract_bool);
inline constexpr auto kIncludeChat = optional("include_chat", py::extract_bool);

inline constexpr auto kTagList = array_record_list<gamma::Tag>;

// ---- classes --------------------------------------------------------------------
// Defined in the file of their rows; gamma.cpp registers them all.

extern py::Class<GammaState> kGammaMarkets;
extern py::Class<GammaState> kGammaMarketsSync;
extern py::Class<GammaState> kGammaEvents;
extern py::Class<GammaState> kGammaEventsSync;
extern py::Class<GammaState> kGammaSearch;
extern py::Class<GammaState> kGammaSearchSync;
extern py::Class<GammaState> kGammaSeries;
extern py::Class<GammaState> kGammaSeriesSync;
extern py::Class<GammaState> kGammaTags;
extern py::Class<GammaState> kGammaTagsSync;
extern py::Class<GammaState> kGammaComments;
extern py::Class<GammaState> kGammaCommentsSync;
extern py::Class<GammaState> kGammaSports;
extern py::Class<GammaState> kGammaSportsSync;
extern py::Class<GammaState> kGammaUser;
extern py::Class<GammaState> kGammaUserSync;
extern py::Class<GammaState> kGammaHealth;
extern py::Class<GammaState> kGammaHealthSync;

}  // namespace veltrane::bindings::gamma_classes
