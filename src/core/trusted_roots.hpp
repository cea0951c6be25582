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

// Reads the built-in roots, once per process, and makes OpenSSL's own
// process-wide state (see trusted_roots.cpp); part of libcurl's global set-up
// (ensure_curl_global_init), which runs before any transfer can start, with
// the interpreter lock held: no fork can catch it half done. Idempotent.
void prepare_tls() noexcept;

// Makes `easy` verify servers and HTTPS proxies against the built-in roots
// alone: they are handed to libcurl in memory (read once per process by
// prepare_tls, and added to each new TLS connection's store), and no
// certificate file or directory of the system is read. Peer and host name checks stay on.
// Set on every transfer (an easy handle is reset between transfers).
void apply_trusted_roots(CURL* easy) noexcept;

}  // namespace veltrane::core
