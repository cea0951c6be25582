// The catalogue client classes: the roots `Gamma` (awaitable) and
// `GammaSync` (blocking), and their nine sub-APIs (markets, events, series,
// tags, comments, sports, search, user, health), each with its blocking twin.
//
// Every object holds one shared reference to the catalogue client that its
// root built, so all sub-API objects of one root (and every request they
// have in flight) share one connection pool, one set of route quotas and
// one limit of concurrent requests; dropping the root cuts nothing off.
// Each method is a row run by the generic frames of method.hpp, the
// awaitable class and its twin with the same row; a request method's row
// names its catalogue route row (gamma/api), which the generic sender runs.
// The sub-APIs' rows and classes are in gamma_*.cpp (see gamma.hpp); this
// file has the roots, the user and health sub-APIs, and the registration.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/clients/gamma.hpp"
#include "gamma/api/health.hpp"
#include "gamma/api/profiles.hpp"
#include "gamma/client.hpp"

namespace veltrane::bindings::gamma_classes {

// ---- converters ---------------------------------------------------------------

// An int (or anything with __index__) in the signed 32-bit range; outside it
// the interpreter's own OverflowError for a C long that is too small.
std::expected<std::int32_t, py::Error> extract_i32(PyObject* obj) {
  py::Ref index = py::Ref::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(py::Error::fetch());
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return std::unexpected(py::Error::fetch());
  if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return std::unexpected(py::Error::fetch());
  }
  return static_cast<std::int32_t>(v);
}

namespace {

// ---- request bodies ---------------------------------------------------------------

// The health check is no route: one timed GET of "/status", without the
// lock, on the exchange thread of the client (both twins).
// Whole seconds plus the nanoseconds over 10^9, as Python's float.
Outcome<double> ping(GammaState s) {
  auto elapsed = co_await gamma::gamma_ping_status(*s.service);
  if (!elapsed) co_return std::unexpected(to_error(elapsed.error()));
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed->count(), 0));
  co_return static_cast<double>(ns / 1'000'000'000u) +
      static_cast<double>(ns % 1'000'000'000u) / 1000000000.0;
}

// ---- construction -----------------------------------------------------------------

std::expected<GammaState, py::Error> build(std::optional<std::string> base_url,
                                           std::optional<std::uint64_t> timeout_ms,
                                           std::optional<std::uint64_t> pool_size) {
  gamma::GammaConfig config;
  if (base_url) config.base_url = std::move(*base_url);
  if (timeout_ms) config.timeout_ms = *timeout_ms;
  if (pool_size) config.pool_size = *pool_size;
  auto client = gamma::new_gamma_client(std::move(config));
  if (!client) return std::unexpected(to_error(client.error()));
  return GammaState{std::make_shared<const core::HttpClient>(std::move(*client))};
}

// ---- rows ---------------------------------------------------------------------

// User. The address is a query value, sent as given.
constexpr auto kUserGet = row("get", gamma::routes::kPublicProfile,
                              record_object<gamma::UserResponse>,
                              required("address", py::extract_string));

// Health.
constexpr auto kPing = method("ping", &ping, &float_maker);

// ---- classes --------------------------------------------------------------------

using UserRows = Rows<kUserGet>;
using HealthRows = Rows<kPing>;

}  // namespace

constinit py::Class<GammaState> kGammaUser{.name = "GammaUser",
                                           .methods = UserRows::async_table<kGammaUser>};
constinit py::Class<GammaState> kGammaUserSync{.name = "GammaUserSync",
                                               .methods = UserRows::blocking_table<kGammaUserSync>};
constinit py::Class<GammaState> kGammaHealth{.name = "GammaHealth",
                                             .methods = HealthRows::async_table<kGammaHealth>};
constinit py::Class<GammaState> kGammaHealthSync{
    .name = "GammaHealthSync", .methods = HealthRows::blocking_table<kGammaHealthSync>};

namespace {

constexpr auto kMarkets = accessor<kGammaMarkets>("markets");
constexpr auto kEvents = accessor<kGammaEvents>("events");
constexpr auto kSeries = accessor<kGammaSeries>("series");
constexpr auto kTags = accessor<kGammaTags>("tags");
constexpr auto kComments = accessor<kGammaComments>("comments");
constexpr auto kSports = accessor<kGammaSports>("sports");
constexpr auto kSearch = accessor<kGammaSearch>("search");
constexpr auto kUser = accessor<kGammaUser>("user");
constexpr auto kHealth = accessor<kGammaHealth>("health");
constexpr auto kMarketsSync = accessor<kGammaMarketsSync>("markets");
constexpr auto kEventsSync = accessor<kGammaEventsSync>("events");
constexpr auto kSeriesSync = accessor<kGammaSeriesSync>("series");
constexpr auto kTagsSync = accessor<kGammaTagsSync>("tags");
constexpr auto kCommentsSync = accessor<kGammaCommentsSync>("comments");
constexpr auto kSportsSync = accessor<kGammaSportsSync>("sports");
constexpr auto kSearchSync = accessor<kGammaSearchSync>("search");
constexpr auto kUserSync = accessor<kGammaUserSync>("user");
constexpr auto kHealthSync = accessor<kGammaHealthSync>("health");

constexpr auto kNew = constructor(&build, optional("base_url", py::extract_string),
                                  optional("timeout_ms", &py::extract_u64),
                                  optional("pool_size", &py::extract_u64));

constinit py::Class<GammaState> kGamma{
    .name = "Gamma",
    .doc = "Gamma(*, base_url=None, timeout_ms=None, pool_size=None)\n--\n\n",
    .methods = Rows<kMarkets, kEvents, kSeries, kTags, kComments, kSports, kSearch, kUser,
                     kHealth>::immediate_table<kGamma>,
    .tp_new = &new_slot<kGamma, kNew>,
};
constinit py::Class<GammaState> kGammaSync{
    .name = "GammaSync",
    .doc = "GammaSync(*, base_url=None, timeout_ms=None, pool_size=None)\n--\n\n",
    .methods = Rows<kMarketsSync, kEventsSync, kSeriesSync, kTagsSync, kCommentsSync, kSportsSync,
                     kSearchSync, kUserSync, kHealthSync>::immediate_table<kGammaSync>,
    .tp_new = &new_slot<kGammaSync, kNew>,
};

}  // namespace
}  // namespace veltrane::bindings::gamma_classes

namespace veltrane::bindings {

using namespace gamma_classes;

ClassGroup gamma_client_classes() {
  // The two roots, the nine awaitable sub-APIs, then their blocking twins in
  // the same order.
  static const ClassEntry entries[] = {
      class_entry(kGamma),             class_entry(kGammaSync),
      class_entry(kGammaMarkets),      class_entry(kGammaEvents),
      class_entry(kGammaSeries),       class_entry(kGammaTags),
      class_entry(kGammaComments),     class_entry(kGammaSports),
      class_entry(kGammaSearch),       class_entry(kGammaUser),
      class_entry(kGammaHealth),       class_entry(kGammaMarketsSync),
      class_entry(kGammaEventsSync),   class_entry(kGammaSeriesSync),
      class_entry(kGammaTagsSync),     class_entry(kGammaCommentsSync),
      class_entry(kGammaSportsSync),   class_entry(kGammaSearchSync),
      class_entry(kGammaUserSync),     class_entry(kGammaHealthSync),
  };
  return entries;
}

}  // namespace veltrane::bindings
