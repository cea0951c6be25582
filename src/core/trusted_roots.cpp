#include "core/trusted_roots.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "core/curl_memory.hpp"
#include "core/delivery.hpp"
#include "json/static_tls.hpp"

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
// reference to each.
//
// Read by prepare_tls, before any transfer can start, and never freed (a
// plain leaked array, no destructor runs at exit): a handshake may use them
// on a caller's thread while the process forks or exits, and nothing made
// lazily there could be left half made in a child or freed under it.
struct Roots {
  X509** certs = nullptr;
  std::size_t count = 0;
};
std::atomic<const Roots*> g_roots{nullptr};

// OpenSSL fills a certificate's cached extensions (its key ids, among
// others) on the first handshake that uses it, and two handshakes on two
// threads at once may both fill them, one reading what the other is still
// writing. A root is shared by every handshake of the process (or of its
// client), so that is done here, on the one thread that reads it, before
// any handshake can see it.
void fill_cached_extensions(X509* cert) noexcept { (void)X509_check_purpose(cert, -1, 0); }

const Roots* read_roots() noexcept {
  const std::string_view pem = trusted_roots_pem();
  auto* roots = new (std::nothrow) Roots;
  if (roots == nullptr) return nullptr;
  roots->certs = new (std::nothrow) X509*[detail::trusted_roots_count + 1];
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (roots->certs == nullptr || bio == nullptr) {
    BIO_free(bio);
    delete[] roots->certs;
    delete roots;
    return nullptr;
  }
  while (roots->count <= detail::trusted_roots_count) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    fill_cached_extensions(cert);
    roots->certs[roots->count++] = cert;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return roots;
}

// A connection's TLS set-up that lost a record layer. From OpenSSL 3.2 on,
// SSL_set_connect_state frees the connection's record layers and makes new
// ones, and it returns nothing: when one of those allocations fails, the
// connection is left in its error state before any handshake, without the
// layer of that direction, and the next call that hands it a BIO
// (SSL_set0_rbio, SSL_set0_wbio) follows the missing layer's null method.
// libcurl 8 makes that call right after its set-up, unchecked. A healthy
// connection there is still "before" its handshake; one whose set-up failed
// is at the same step in its error state.
bool lost_record_layer(SSL* ssl) noexcept {
  return SSL_get_state(ssl) == TLS_ST_BEFORE && SSL_in_before(ssl) == 0;
}

// Makes the record layers again (the same call, which keeps what libcurl
// set between it and here: the host name, the application data), with the
// memory held back for outcomes given back should the first try fail too.
// The transfer ends as a memory error all the same: its set-up ran short.
void mend_record_layers(SSL* ssl) noexcept {
  if (!lost_record_layer(ssl)) return;
  count_curl_allocation_failure();
  SSL_set_connect_state(ssl);
  if (lost_record_layer(ssl) && give_back_held_memory()) SSL_set_connect_state(ssl);
}

// The TLS context that add_roots prepared last on this thread, and the
// transfer it is for, until libcurl next takes the session cache's lock for
// that transfer: the one call of ours between its SSL_new and the BIO it
// hands the connection, on the same thread.
//
// Only a connection to the server is reached that way, never an HTTPS
// proxy's: CURLINFO_TLS_SSL_PTR names the TLS connection to the server
// (from libcurl 8.16 on, never a proxy's), so a proxy's set-up never
// matches the context noted here. A proxy's set-up that lost a record layer
// is left as OpenSSL leaves it.
struct SettingUp {
  CURL* easy = nullptr;
  SSL_CTX* ctx = nullptr;
};
constinit VELTRANE_STATIC_TLS thread_local SettingUp t_setting_up{};

// Called by libcurl for each new TLS connection (to a server or to an HTTPS
// proxy), after it set up the context's own store from its options, which
// name no certificate file or directory here. Both get the roots; only the
// server's is then watched for a lost record layer (see SettingUp).
CURLcode add_roots(CURL* easy, void* ssl_ctx, void* extra) {
  const Roots* roots = g_roots.load(std::memory_order_acquire);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (roots == nullptr || roots->count == 0 || !store) return CURLE_SSL_CACERT_BADFILE;
  for (std::size_t i = 0; i < roots->count; ++i) X509_STORE_add_cert(store, roots->certs[i]);
  if (extra)
    for (X509* cert : static_cast<const ExtraRoots*>(extra)->certs()) X509_STORE_add_cert(store, cert);
  t_setting_up = {easy, static_cast<SSL_CTX*>(ssl_ctx)};
  return CURLE_OK;
}

// How many connections' set-ups on_share_lock has checked, in the process
// (tls_setups_checked).
std::atomic<std::uint64_t> g_setups_checked{0};

// The share's lock, which locks nothing (a share serves one transfer at a
// time): libcurl takes it for the session cache once it has made the
// connection's SSL object from the context above, before it hands that
// object its BIO. The object is libcurl's current one for the transfer,
// checked to come from that context. Nothing tells us when a libcurl takes
// this lock elsewhere, or names another object: the check then stops being
// made, which only the count of checks shows.
void on_share_lock(CURL* easy, curl_lock_data data, curl_lock_access, void*) {
  if (data != CURL_LOCK_DATA_SSL_SESSION || easy == nullptr || t_setting_up.easy != easy) return;
  SSL_CTX* ctx = std::exchange(t_setting_up, SettingUp{}).ctx;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return;
  auto* ssl = static_cast<SSL*>(info->internals);
  if (SSL_get_SSL_CTX(ssl) != ctx) return;
  g_setups_checked.fetch_add(1, std::memory_order_relaxed);
  mend_record_layers(ssl);
}

// For a libcurl whose TLS library offers no context hook: it reads the text
// itself, once per new connection, from the bytes it points to (no copy).
curl_blob g_roots_blob{const_cast<char*>(detail::trusted_roots_pem), detail::trusted_roots_pem_size,
                       CURL_BLOB_NOCOPY};

}  // namespace

std::shared_ptr<const ExtraRoots> ExtraRoots::from_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  std::shared_ptr<ExtraRoots> roots(new ExtraRoots());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    fill_cached_extensions(cert);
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

void prepare_tls() noexcept {
  if (g_roots.load(std::memory_order_acquire) == nullptr) {
    if (const Roots* roots = read_roots()) g_roots.store(roots, std::memory_order_release);
  }
  // OpenSSL makes much of its process-wide state on first use: its
  // providers, the tables of algorithms a TLS context fetches, its random
  // generator. Made here, on this thread, rather than in a handshake or a
  // signature on some caller's thread.
  if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) SSL_CTX_free(ctx);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  const unsigned char nothing[1] = {0};
  (void)HMAC(EVP_sha256(), nothing, 1, nothing, 1, mac, &mac_len);
  (void)RAND_bytes(mac, 1);
  OPENSSL_cleanse(mac, sizeof mac);
  ERR_clear_error();
}

std::uint64_t tls_setups_checked() noexcept { return g_setups_checked.load(std::memory_order_relaxed); }

bool watch_tls_setup(CURLSH* share) noexcept {
  return curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &on_share_lock) == CURLSHE_OK;
}

void apply_trusted_roots(CURL* easy, const ExtraRoots* extra) noexcept {
  // libcurl keeps one certificate store per multi handle for the contexts
  // of every connection made through it, and add_roots below writes into
  // that store. Multi handles serve many transports, so roots of one
  // transport's own would be trusted by all the others: such a transport's
  // connections each get a store of their own instead. The built-in set is
  // the same for everyone, and its store stays shared.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, extra ? 0L : 24L * 3600);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<ExtraRoots*>(extra));
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_roots) == CURLE_OK) return;
  // A libcurl whose TLS library offers no such hook reads the text itself,
  // once per new connection, and trusts no extra roots.
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &g_roots_blob);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &g_roots_blob);
}

}  // namespace veltrane::core
