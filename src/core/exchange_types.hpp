// What one exchange is given and gives back: its client's transport
// settings, and the answer or the HTTP client's error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/system/error_code.hpp>

#include "core/error.hpp"
#include "core/http.hpp"

namespace veltrane::core {

class ExtraRoots;  // trusted_roots.hpp

struct TransportConfig {
  std::uint64_t timeout_ms = 30000;  // whole request; 0 = every request times out at once
  std::uint64_t pool_size = 10;      // idle connections the client keeps, at most; 0 = no reuse
  ProxySettings proxies;
  // Roots trusted beside the built-in set, already read. Set by native
  // tests alone (their own certificate authority); every client of the
  // module has none, and no outside input reaches it.
  std::shared_ptr<const ExtraRoots> extra_roots;
};

using ExchangeResult = std::expected<Response, HttpError>;
using ExchangeSignature = void(boost::system::error_code, ExchangeResult);

}  // namespace veltrane::core
