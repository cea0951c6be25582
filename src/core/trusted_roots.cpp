#include "core/trusted_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <limits>
#include <vector>

namespace veltrane::core {

namespace detail {
// Generated at build time from trusted_roots.pem (cmake/embed_roots.cmake).
extern const char trusted_roots_pem[];
extern const std::size_t trusted_roots_pem_size;
extern const std::size_t trusted_roots_count;
}  // namespace detail

std::string_view trusted_roots_pem() noexcept {
  return {detail::trusted_roots_pem, detail::trusted_roots_pem_size};
}

std::size_t trusted_roots_count() noexcept { return detail::trusted_roots_count; }

namespace {

// The roots, read once per process. Reading PEM text takes OpenSSL tens of
// milliseconds for the whole set, which libcurl would spend again on every
// new connection if handed the text (it keeps no cache for certificates
// given in memory); adding read certificates to a store only takes a
// reference to each. Never freed: a connection may still be set up while
// the process exits.
const std::vector<X509*>& parsed_roots() {
  static const std::vector<X509*> roots = [] {
    std::vector<X509*> out;
    const std::string_view pem = trusted_roots_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as an error
    return out;
  }();
  return roots;
}

// Called by libcurl for each new TLS connection (to a server or to an HTTPS
// proxy), after it set up the context's own store from its options, which
// name no certificate file or directory here.
CURLcode add_roots(CURL*, void* ssl_ctx, void* extra) {
  try {
    const auto& roots = parsed_roots();
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (roots.empty() || !store) return CURLE_SSL_CACERT_BADFILE;
    for (X509* cert : roots) X509_STORE_add_cert(store, cert);
    if (extra)
      for (X509* cert : static_cast<const ExtraRoots*>(extra)->certs()) X509_STORE_add_cert(store, cert);
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

std::shared_ptr<const ExtraRoots> ExtraRoots::from_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  std::shared_ptr<ExtraRoots> roots(new ExtraRoots());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    try {
      roots->certs_.push_back(cert);
    } catch (...) {
      X509_free(cert);
      BIO_free(bio);
      throw;
    }
  }
  // The end of the text reads as "no start line"; anything else is a
  // certificate that did not read.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  BIO_free(bio);
  if (!clean_end || roots->certs_.empty()) return nullptr;
  return roots;
}

ExtraRoots::~ExtraRoots() {
  for (X509* cert : certs_) X509_free(cert);
}

void apply_trusted_roots(CURL* easy, const ExtraRoots* extra) noexcept {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<ExtraRoots*>(extra));
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_roots) == CURLE_OK) return;
  // A libcurl whose TLS library offers no such hook reads the text itself,
  // once per new connection, and trusts no extra roots. It keeps a pointer
  // to the bytes (no copy): they live as long as the module.
  static curl_blob blob{const_cast<char*>(detail::trusted_roots_pem), detail::trusted_roots_pem_size,
                        CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
}

}  // namespace veltrane::core
