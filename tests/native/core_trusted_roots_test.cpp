#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/trusted_roots.hpp"

namespace veltrane::core {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using Certs = std::unique_ptr<STACK_OF(X509), CertsFree>;

// Every certificate in a PEM text, in order.
Certs read_certs(std::string_view pem) {
  Certs certs(sk_X509_new_null());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), cert);
  BIO_free(bio);
  return certs;
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELTRANE_FIXTURES) / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The built-in roots as a store, read as the module reads them.
Store built_in_store(int* loaded) {
  Store store(X509_STORE_new());
  Certs roots = read_certs(trusted_roots_pem());
  *loaded = 0;
  for (int i = 0; i < sk_X509_num(roots.get()); ++i)
    if (X509_STORE_add_cert(store.get(), sk_X509_value(roots.get(), i)) == 1) ++*loaded;
  return store;
}

TEST(TrustedRoots, EveryBuiltInRootLoads) {
  int loaded = 0;
  Store store = built_in_store(&loaded);
  EXPECT_GT(loaded, 100);
  EXPECT_EQ(static_cast<std::size_t>(loaded), trusted_roots_count());
}

TEST(TrustedRoots, ExtraRootsAreReadWhenMadeAndRefusedWhenTheyDoNotRead) {
  const std::string_view all = trusted_roots_pem();
  const std::string first(all.substr(0, all.find("-----END CERTIFICATE-----") + 26));
  const std::string broken = first.substr(0, first.size() / 2) + "\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string pem;
    std::size_t count;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"the whole built-in set", std::string(all), trusted_roots_count()},
      {"one certificate", first, 1},
      {"one after a text line", "a root of ours\n" + first, 1},
      {"empty", "", 0},
      {"no certificate", "not a certificate\n", 0},
      {"a broken certificate", broken, 0},
      {"a good one, then a broken one", first + broken, 0},
  };
  for (const auto& c : cases) {
    auto roots = ExtraRoots::from_pem(c.pem);
    EXPECT_EQ(roots ? roots->size() : 0u, c.count) << c.name;
  }
}

struct ChainCase {
  const char* name;
  const char* file;  // the certificate to check first, then the intermediates it brings
  std::time_t at;    // the moment it is checked at
  int error;         // X509_V_OK when it verifies
};

class BuiltInChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(BuiltInChain, VerifiesOnlyUnderTheSet) {
  int loaded = 0;
  Store store = built_in_store(&loaded);
  Certs chain = read_certs(fixture(GetParam().file));
  ASSERT_GE(sk_X509_num(chain.get()), 1);
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), sk_X509_value(chain.get(), 0), chain.get()), 1);
  X509_STORE_CTX_set_time(ctx.get(), 0, GetParam().at);
  const int ok = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  EXPECT_EQ(error, GetParam().error) << X509_verify_cert_error_string(error);
  EXPECT_EQ(ok == 1, GetParam().error == X509_V_OK);
}

// public_chain.pem: a server certificate valid from 2023-01-02 to 2023-03-27
// and the intermediate that signed it, under a root of the set.
// retired_root_intermediate.pem: an intermediate (2016 to 2021) whose root
// has since left the set.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, BuiltInChain,
    ::testing::Values(ChainCase{"PublicChainInItsValidity", "public_chain.pem", 1675209600, X509_V_OK},
                      ChainCase{"PublicChainAfterItExpired", "public_chain.pem", 1685577600,
                                X509_V_ERR_CERT_HAS_EXPIRED},
                      ChainCase{"RootNotInTheSet", "retired_root_intermediate.pem", 1577836800,
                                X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::core
