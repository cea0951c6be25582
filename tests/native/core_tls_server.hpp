// HTTPS for the scripted loopback server (core_test_server.hpp).
//
// A certificate authority and a server certificate for 127.0.0.1 and
// localhost are made in memory, the first time a test process asks for them
// (nothing on disk that could expire), and `TlsTestServer` answers the same
// scripts as `TestServer` over TLS with them. A client trusts the authority
// through `authority().ca_pem`.
//
//   TlsTestServer server;
//   server.script("/book", {{.body = "{}"}});
//   ... server.url("/book") is "https://127.0.0.1:<port>/book" ...
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core_test_server.hpp"

namespace veltrane::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A certificate authority and the server certificate it signed.
struct TestAuthority {
  std::string ca_pem;  // the authority's certificate, for a client to trust
  CertPtr server_cert;
  KeyPtr server_key;
};

namespace tls_detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, value);
}

// Valid from an hour ago for 30 days: made anew by every test process.
// Signed by `issuer` with `issuer_key`, or by itself when they are null.
inline CertPtr make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                         EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  check(X509_set_version(c, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(c, key) == 1, "public key");
  check(X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
        "name");
  X509* signer = issuer ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, issuer, NID_authority_key_identifier, "keyid:always");
    add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, issuer, NID_ext_key_usage, "serverAuth");
    add_extension(c, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

inline std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace tls_detail

// A fresh authority (P-256 keys) and a server certificate for 127.0.0.1
// and localhost signed by it.
inline TestAuthority make_authority() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  tls_detail::check(ca_key && server_key, "key");
  CertPtr ca = tls_detail::make_cert(ca_key.get(), "veltrane test authority", 1, nullptr, nullptr);
  TestAuthority out;
  out.server_cert = tls_detail::make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  out.server_key = std::move(server_key);
  out.ca_pem = tls_detail::to_pem(ca.get());
  return out;
}

// The process's authority, made on first use.
inline const TestAuthority& authority() {
  static const TestAuthority a = make_authority();
  return a;
}

class TlsTestServer : public TestServer {
 public:
  TlsTestServer() : TlsTestServer(std::make_shared<Tls>()) {}

  // While on, connections are accepted and their ClientHello is never
  // answered (what the client sends is read and dropped).
  void stall_handshakes(bool on) { tls_->stall = on; }

  // Connections whose handshake completed.
  std::size_t handshakes() const { return tls_->handshakes.load(); }

 private:
  struct Tls {
    Tls() : context(boost::asio::ssl::context::tls_server) {
      const TestAuthority& a = authority();
      tls_detail::check(SSL_CTX_use_certificate(context.native_handle(), a.server_cert.get()) == 1, "server");
      tls_detail::check(SSL_CTX_use_PrivateKey(context.native_handle(), a.server_key.get()) == 1, "server key");
    }
    boost::asio::ssl::context context;
    std::atomic<bool> stall{false};
    std::atomic<std::size_t> handshakes{0};
  };

  explicit TlsTestServer(std::shared_ptr<Tls> tls) : TestServer(wrap(tls), "https"), tls_(std::move(tls)) {}

  static Wrap wrap(std::shared_ptr<Tls> tls) {
    return [tls](TestServer& server, boost::asio::ip::tcp::socket socket, std::size_t id) {
      return serve_tls(tls, server, std::move(socket), id);
    };
  }

  static boost::asio::awaitable<void> serve_tls(std::shared_ptr<Tls> tls, TestServer& server,
                                                boost::asio::ip::tcp::socket socket, std::size_t id) {
    using boost::asio::use_awaitable;
    if (tls->stall.load()) {
      char sink[512];
      try {
        for (;;) co_await socket.async_read_some(boost::asio::buffer(sink), use_awaitable);
      } catch (const std::exception&) {
      }
      co_return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls->context);
    try {
      co_await stream.async_handshake(boost::asio::ssl::stream_base::server, use_awaitable);
    } catch (const std::exception&) {
      co_return;  // a client that does not trust the authority gives up here
    }
    tls->handshakes.fetch_add(1);
    co_await server.serve_http(stream, socket, id);
  }

  std::shared_ptr<Tls> tls_;
};

}  // namespace veltrane::testing
