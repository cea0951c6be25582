// The authentication step: which headers each scheme adds, in which order,
// and that the pipeline signs exactly what it sends.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "clob/api/health.hpp"
#include "clob/api/markets.hpp"
#include "clob/signing/api_key.hpp"
#include "clob/request.hpp"
#include "clob/send.hpp"
#include "core/route.hpp"
#include "core/send.hpp"
#include "core_test_server.hpp"
#include "core_test_util.hpp"

namespace veltrane::clob {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A fixed key makes the address, and at a fixed time the signature, constants that the tests can
// spell out.
std::array<std::uint8_t, 32> test_key() {
  // The private key of the signing vectors.
  return {0x4c, 0x08, 0x83, 0xa6, 0x91, 0x02, 0x93, 0x7d, 0x62, 0x31, 0x47,
          0x1b, 0x5d, 0xbb, 0x62, 0x04, 0xfe, 0x51, 0x29, 0x61, 0x70, 0x82,
          0x79, 0x2a, 0xe4, 0x68, 0xd0, 0x1a, 0x3f, 0x36, 0x23, 0x18};
}

// The signer is dereferenced unchecked, which relies on test_key being accepted. Each call builds
// a new signer and moves it into the result.
RequestAuth wallet(std::uint32_t nonce) {
  auto signer = WalletSigner::from_private_key(test_key());
  return WalletAuth{std::move(*signer), nonce};
}

// Only the secret varies between tests; the other fields are the constants expected in the
// headers. The address comes from the same key as in `wallet`, so both schemes speak for one
// account.
RequestAuth api_key(std::string secret) {
  ApiCredentials c;
  c.address = WalletSigner::from_private_key(test_key())->address();
  c.api_key = SecretText("key-1");
  c.secret = SecretText(std::move(secret));
  c.passphrase = SecretText("pass-1");
  return c;
}

// Starts with a header already present, so the comparison shows both that nothing is added and
// that what was there is kept.
TEST(ClobAuthStep, NoneAddsNothing) {
  core::HttpRequest http;
  http.headers = {{"x", "y"}};
  ASSERT_TRUE(authenticate_clob_request(http, RequestAuth{}, "/book", core::Method::Get,
                                        std::nullopt, 137));
  EXPECT_EQ(http.headers, (Headers{{"x", "y"}}));
}

// The _at form takes the timestamp as its last argument, which lets the signature be compared with
// a constant. Comparing whole vectors also pins the order of the headers, so reordering them fails
// the test.
TEST(ClobAuthStep, WalletHeadersAtAFixedTime) {
  core::HttpRequest http;
  ASSERT_TRUE(authenticate_clob_request_at(http, wallet(0), "/book", core::Method::Get,
                                           std::nullopt, 137, 1700000000));
  EXPECT_EQ(http.headers,
            (Headers{{"TARN_ADDRESS", "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"},
                     {"TARN_SIGNATURE",
                      "0xaa541ee28fab54d848c37e4d6c69ce3bca78c3c67bbfe102e9736de2589f1857"
                      "3619c82c113a99cbd31a576b4166a9b2964de7a6845770dc4beb1ad757c4ae1d1b"},
                     {"TARN_TIMESTAMP", "1700000000"},
                     {"TARN_NONCE", "0"}}));
}

// The address is expected in lower case here, while the wallet scheme sends the same address in
// mixed case. Both spellings are compared exactly.
TEST(ClobAuthStep, ApiKeyHeadersAtAFixedTime) {
  core::HttpRequest http;
  ASSERT_TRUE(authenticate_clob_request_at(http, api_key("secret-key"), "/book",
                                           core::Method::Get, std::nullopt, 137, 1700000000));
  EXPECT_EQ(http.headers,
            (Headers{{"TARN_ADDRESS", "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
                     {"TARN_SIGNATURE", "6DaVSPWxVbK21v3h3Df9STOHaZprWf6I8m7MZHOhHVo="},
                     {"TARN_TIMESTAMP", "1700000000"},
                     {"TARN_API_KEY", "key-1"},
                     {"TARN_PASSPHRASE", "pass-1"}}));
}

TEST(ClobAuthStep, SecretsNeverReachTheErrorTexts) {
  // The only error of the step is the signer's; its text is the signer's own.
  auto bad = WalletSigner::from_private_key(std::array<std::uint8_t, 32>{});
  ASSERT_FALSE(bad);
  // The whole text is compared, so a display that added any detail of the key would fail here.
  EXPECT_EQ(ClobError(ClobError::Signing{bad.error()}).display(),
            "Signer error: invalid private key");
}

// Declaration order matters: the client's initializer calls server.base(), so the server must be
// constructed first. Members are destroyed in reverse order, so the server also outlives this
// reference to the client.
class ClobAuthPipeline : public ::testing::Test {
 protected:
  testing::TestServer server;
  std::shared_ptr<const ClobClientValue> client =
      *build_clob_client(ClobConfig{.base_url = server.base()});
};

// The clock is not fixed on this path, so no constant signature can be expected. The test reads
// the timestamp back from the request the server received and computes the signature again from
// it.
TEST_F(ClobAuthPipeline, ApiKeySignsTheBodyItSends) {
  server.script("/calculate-price", {{.status = 200, .body = R"({"price":"0.5"})"}});
  // The row's request, sent with the order-book hooks and the API-key scheme.
  auto r = core::build_request(routes::kCalculatePrice, client->client, std::string("T"),
                               Side::Buy, std::string("100"));
  ASSERT_TRUE(r.has_value());
  // Here the scheme and chain id travel in the service handed to send_decoded, not in the request
  // itself.
  ClobService service{.auth = api_key("c2LofcO9ZJypeP9nBJSfOpO="), .chain_id = client->chain_id};
  auto out = testing::run_sync(core::send_decoded(std::move(*r), std::move(service),
                                                  &json::from_text<CalculatePriceResponse>));
  ASSERT_TRUE(out.has_value()) << out.error().display();

  const auto seen = server.requests("/calculate-price");
  // Exactly one request must have arrived; the checks below index the first one.
  ASSERT_EQ(seen.size(), 1u);
  const std::string ts = seen[0].header("TARN_TIMESTAMP");
  ASSERT_FALSE(ts.empty());
  // The body is compared as literal text because the signature covers its bytes: another member
  // order or added whitespace would change what has to be signed.
  EXPECT_EQ(seen[0].body, R"({"amount":"100","side":"BUY","token_id":"T"})");
  // The signed message is the timestamp, method, path and body joined without separators. Using
  // the received body proves that the signed bytes are the ones sent.
  EXPECT_EQ(seen[0].header("TARN_SIGNATURE"),
            api_key_signature("c2LofcO9ZJypeP9nBJSfOpO=",
                              ts + "POST/calculate-price" + seen[0].body));
  EXPECT_EQ(seen[0].header("TARN_API_KEY"), "key-1");
  EXPECT_EQ(seen[0].header("TARN_PASSPHRASE"), "pass-1");
  EXPECT_EQ(seen[0].header("TARN_ADDRESS"), "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
}

TEST_F(ClobAuthPipeline, WalletSignsTheTimestampItSends) {
  server.script("/time", {{.status = 200, .body = "1"}});
  ClobRequest r = new_clob_request(client->client, client->chain_id, "/time");
  // The scheme is set on the request here. A nonce of 7 differs from the 0 used in the fixed-time
  // test, so a nonce that was dropped or defaulted to 0 would show.
  r.auth = wallet(7);
  auto out = testing::run_sync(clob_send_decoded<ServerTimeResponse>(std::move(r),
                                                                    &read_server_time_response));
  ASSERT_TRUE(out.has_value()) << out.error().display();

  const auto seen = server.requests("/time");
  ASSERT_EQ(seen.size(), 1u);
  // A missing or non-numeric header makes stoull throw, which fails the test.
  const std::uint64_t ts = std::stoull(seen[0].header("TARN_TIMESTAMP"));
  const auto signer = WalletSigner::from_private_key(test_key());
  // Rebuilds the digest from the received timestamp, the nonce and chain id 137. The request was
  // made with client->chain_id, so the match also requires the client's default chain to be 137.
  // Comparing signatures works only because signing the same digest again gives the same result.
  const auto sig = signer->sign_hash(clob_auth_digest(signer->address(), ts, 7, 137));
  EXPECT_EQ(seen[0].header("TARN_SIGNATURE"),
            "0x" + encode_signature_hex(signature_bytes(*sig)));
  // "0x" and two hex digits for each of 65 signature bytes: 2 + 130 = 132.
  EXPECT_EQ(seen[0].header("TARN_SIGNATURE").size(), 132u);
  EXPECT_EQ(seen[0].header("TARN_NONCE"), "7");
  EXPECT_EQ(seen[0].header("TARN_ADDRESS"), "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23");
}

}  // namespace
}  // namespace veltrane::clob
