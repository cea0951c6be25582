#include "core/trusted_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
CURLcode add_roots(CURL*, void* ssl_ctx, void*) {
  try {
    const auto& roots = parsed_roots();
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (roots.empty() || !store) return CURLE_SSL_CACERT_BADFILE;
    for (X509* cert : roots) X509_STORE_add_cert(store, cert);
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

void apply_trusted_roots(CURL* easy) noexcept {
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_roots) == CURLE_OK) return;
  // A libcurl whose TLS library offers no such hook reads the text itself,
  // once per new connection. It keeps a pointer to the bytes (no copy):
  // they live as long as the module.
  static curl_blob blob{const_cast<char*>(detail::trusted_roots_pem), detail::trusted_roots_pem_size,
                        CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
}

}  // namespace veltrane::core
