// The certificates that HTTPS peers (services and proxies alike) are checked
// against: a set of trusted roots built into the module, so that HTTPS works
// the same wherever the module runs, whatever a system keeps (or does not
// keep) in its own certificate files. scripts/refresh-roots renews the set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <curl/curl.h>

struct x509_st;  // OpenSSL's X509

namespace veltrane::core {

// The built-in roots as PEM text, and how many certificates it holds.
std::string_view trusted_roots_pem() noexcept;
std::size_t trusted_roots_count() noexcept;

// Reads the built-in roots, once per process, and makes OpenSSL's own
// process-wide state (see trusted_roots.cpp); part of libcurl's global set-up
// (ensure_curl_global_init), which runs before any transfer can start, with
// the interpreter lock held: no fork can catch it half done. Idempotent.
void prepare_tls() noexcept;

// Roots that one client's transport trusts beside the built-in set. Only native code can
// make them (the tests' own certificate authority, for HTTPS exchanges with
// a loopback server): the Python module sets none, and nothing read from
// outside the process (environment, files, arguments) can add one. Read
// when made, so that a handshake only takes references to them.
class ExtraRoots {
 public:
  // The certificates of `pem`; null when it holds none, or one that does
  // not read.
  static std::shared_ptr<const ExtraRoots> from_pem(std::string_view pem);

  ~ExtraRoots();
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;

  std::size_t size() const noexcept { return certs_.size(); }
  const std::vector<x509_st*>& certs() const noexcept { return certs_; }

 private:
  ExtraRoots() = default;
  std::vector<x509_st*> certs_;
};

// Has the transfers that use `share` (every transfer of the module's) watch
// the set-up of their TLS connections to servers inside libcurl: one that
// lost its record layer to a failed allocation is mended before libcurl goes
// on with it, and its transfer ends as a memory error. An HTTPS proxy's TLS
// connection is not watched: libcurl names only the server's to the hook.
// False when libcurl refused the hook.
bool watch_tls_setup(CURLSH* share) noexcept;

// How many TLS connections' set-ups that watch has checked, in the whole
// process: one per new TLS connection to a server, made while libcurl holds
// the hook where the watch expects it. For tests, which tell by it that a
// libcurl still does.
std::uint64_t tls_setups_checked() noexcept;

// Makes `easy` verify servers and HTTPS proxies against the built-in roots
// (and `extra`, when given, which must outlive the transfer): they are
// handed to libcurl in memory (read once per process and added to each new
// TLS connection's store), and no certificate file or directory of the
// system is read. Peer and host name checks stay on. Set on every transfer
// (an easy handle is reset between transfers).
void apply_trusted_roots(CURL* easy, const ExtraRoots* extra = nullptr) noexcept;

}  // namespace veltrane::core
