// The certificates that HTTPS peers (services and proxies alike) are checked
// against: a set of trusted roots built into the module, so that HTTPS works
// the same wherever the module runs, whatever a system keeps (or does not
// keep) in its own certificate files. scripts/refresh-roots renews the set.
#pragma once

#include <cstddef>
#include <string_view>

#include <curl/curl.h>

namespace veltrane::core {

// The built-in roots as PEM text, and how many certificates it holds.
std::string_view trusted_roots_pem() noexcept;
std::size_t trusted_roots_count() noexcept;

// Makes `easy` verify servers and HTTPS proxies against the built-in roots
// alone: they are handed to libcurl in memory (read once per process and
// added to each new TLS connection's store), and no certificate file or
// directory of the system is read. Peer and host name checks stay on.
// Set on every transfer (an easy handle is reset between transfers).
void apply_trusted_roots(CURL* easy) noexcept;

}  // namespace veltrane::core
