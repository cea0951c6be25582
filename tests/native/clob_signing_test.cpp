// Signing vectors computed once with an independent Ethereum toolkit and a
// stock HMAC implementation; only the results are kept here.
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "clob/signing/api_key.hpp"
#include "clob/signing/eip712.hpp"

namespace veltrane::clob {
namespace {

// Checks the signing code against fixed results: Keccak hashes, wallet addresses, typed-data
// signatures and the keyed request signature. Binary results are turned into lower-case hex so
// that a mismatch prints as readable text, and one fixed key gives the wallet tests the same
// signer and address. The parameterised suites run one body over a table of vectors. The recovery
// test works backwards, from a signature to the address that made it, using libsecp256k1 directly.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

// N counts output bytes, so the text must hold at least 2 * N lower-case hex digits, with no 0x in
// front. "4c" becomes 4 << 4 | 12, which is 76.
template <std::size_t N>
std::array<std::uint8_t, N> unhex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>(nib(text[2 * i]) << 4 | nib(text[2 * i + 1]));
  return out;
}

constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The mixed case is the EIP-55 checksum, so comparisons with this text must stay case-sensitive.
constexpr std::string_view kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

WalletSigner test_signer() {
  const auto key = unhex<32>(kKey);
  auto s = WalletSigner::from_private_key(key);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which compiles only in a
  // void function.
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Ethereum's Keccak-256 pads its input differently from the standardised SHA3-256, so these
// digests also tell the two apart.
TEST(Keccak, EmptyAndShortTexts) {
  EXPECT_EQ(hex(keccak256("")),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex(keccak256("abc")),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(WalletAddress, DerivedFromPrivateKeyInChecksumForm) {
  const WalletSigner s = test_signer();
  EXPECT_EQ(eip55_address(s.address()), kAddress);
  EXPECT_EQ(lower_hex_address(s.address()), "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");

  std::array<std::uint8_t, 32> one{};
  // The key is read as a big-endian number, so setting the last byte makes it 1, the smallest
  // valid key.
  one[31] = 1;
  auto s1 = WalletSigner::from_private_key(one);
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(eip55_address(s1->address()), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
}

// Valid keys start at 1. Comparing the whole error text also proves that no key material is added
// to it.
TEST(WalletAddress, RefusesZeroKeyWithoutEchoingIt) {
  std::array<std::uint8_t, 32> zero{};
  auto s = WalletSigner::from_private_key(zero);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "invalid private key");
}

// One vector, with its expected values in the order they are computed, so the first mismatch shows
// which stage went wrong. The hex has no 0x prefix.
struct TypedDataCase {
  std::uint64_t chain_id;
  std::uint64_t timestamp;
  std::uint32_t nonce;
  const char* domain;
  const char* struct_hash;
  const char* digest;
  const char* signature;
};

class ClobAuthTypedData : public ::testing::TestWithParam<TypedDataCase> {};

TEST_P(ClobAuthTypedData, HashesAndSignatureMatchIndependentVectors) {
  const TypedDataCase& c = GetParam();
  const WalletSigner s = test_signer();
  EXPECT_EQ(hex(clob_auth_domain_separator(c.chain_id)), c.domain);
  EXPECT_EQ(hex(clob_auth_struct_hash(s.address(), c.timestamp, c.nonce)), c.struct_hash);
  // The digest combines the two hashes above: the domain depends on the chain alone, the struct
  // hash on address, timestamp and nonce.
  const Hash32 digest = clob_auth_digest(s.address(), c.timestamp, c.nonce, c.chain_id);
  EXPECT_EQ(hex(digest), c.digest);

  auto sig = s.sign_hash(digest);
  ASSERT_TRUE(sig.has_value());
  const auto bytes = signature_bytes(*sig);
  // RFC 6979 nonces make the signature itself a fixed vector.
  EXPECT_EQ(encode_signature_hex(bytes), c.signature);
}

// The signatures end in 1b and 1c (27 and 28), so both recovery values are covered. The second
// nonce is the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ClobAuthTypedData,
    ::testing::Values(
        TypedDataCase{137, 1700000000, 0,
                      "cfc66be2a3b30464cb3b588324101f660c9a205fa76e8e5f83ee16a528e1c4cb",
                      "cdfc6372ae9a6261756c2761c39009f55dce223c801672e1518e813d5b167fdb",
                      "b4ca6cadf435b394f37d55fe6730d2276aab5e56dd314d32c34f7bad0286b188",
                      "aa541ee28fab54d848c37e4d6c69ce3bca78c3c67bbfe102e9736de2589f1857"
                      "3619c82c113a99cbd31a576b4166a9b2964de7a6845770dc4beb1ad757c4ae1d1b"},
        TypedDataCase{80002, 1234567890, 4294967295u,
                      "a1df8f4e3112eaee2448fbec9ab79f68278407e49d9cf52e3dd3d9692fcac9b6",
                      "f074097edbf55b8ad63a008645a988e2a1e249a0ba1a842dbda0a1e016943230",
                      "c9b03f95b39d8715293d5d318a3e46db0b5597d3da73f7cb2092b8f88a2966ad",
                      "b4b6fc9397bf940a6d4ac919574a0c90447f5f23e61da4744028008ab03396c5"
                      "2a4a13dc8a59613e0f0c2c4047278cc3c419e5cc32ba67cda8d57e184da261961c"}));

TEST(WalletSignature, RecoversItsSignerOverAnIndependentDigest) {
  const WalletSigner s = test_signer();
  // A literal digest, equal to the first vector's, keeps this test independent of the typed-data
  // hashing.
  const auto digest =
      unhex<32>("b4ca6cadf435b394f37d55fe6730d2276aab5e56dd314d32c34f7bad0286b188");
  auto sig = s.sign_hash(digest);
  ASSERT_TRUE(sig.has_value());
  const auto bytes = signature_bytes(*sig);
  // Bytes 0 to 31 hold r, 32 to 63 s, and the last one 27 plus the recovery id. The parser below
  // takes the bare id, hence the subtraction.
  ASSERT_TRUE(bytes[64] == 27 || bytes[64] == 28);

  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_recoverable_signature rsig;
  ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, bytes.data(),
                                                                bytes[64] - 27),
            1);
  secp256k1_pubkey pub;
  ASSERT_EQ(secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data()), 1);
  unsigned char raw[65];
  std::size_t len = sizeof raw;
  secp256k1_ec_pubkey_serialize(ctx, raw, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  // The uncompressed form is a 0x04 byte followed by 32 bytes each of X and Y; only those 64 bytes
  // are hashed.
  const Hash32 h = keccak256(std::span<const std::uint8_t>(raw + 1, 64));
  Address recovered;
  // An address is the last 20 bytes of the 32-byte hash, hence the offset of 12.
  std::copy(h.begin() + 12, h.end(), recovered.begin());
  EXPECT_EQ(eip55_address(recovered), kAddress);

  // Low s: the upper half of the group order is never produced.
  EXPECT_LT(bytes[32], 0x80);
}

struct HmacCase {
  std::string secret;
  std::string message;
  const char* signature;
};

class ApiKeySignature : public ::testing::TestWithParam<HmacCase> {};

TEST_P(ApiKeySignature, MatchesIndependentHmac) {
  const HmacCase& c = GetParam();
  const std::string sig = api_key_signature(c.secret, c.message);
  EXPECT_EQ(sig, c.signature);
  // A 32-byte MAC is ten groups of three bytes and two left over: 40 characters, then three more
  // and one '='.
  EXPECT_EQ(sig.size(), 44u);
  EXPECT_EQ(sig.back(), '=');
  EXPECT_EQ(sig.find_first_of("+/"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, ApiKeySignature,
    ::testing::Values(
        HmacCase{"secret-key", "1700000000GET/book",
                 "6DaVSPWxVbK21v3h3Df9STOHaZprWf6I8m7MZHOhHVo="},
        // A secret that is itself base64 text keys with its characters.
        HmacCase{"c2VjcmV0LWtleS1iYXNlNjQ=",
                 R"(1700000000POST/calculate-price{"amount":"100","side":"SELL","token_id":"T"})",
                 "KHa9Oeo0vfCNvbK0ZXRhZS8YEXTtpmi4wVEpeAdCN4M="},
        // A key longer than the block is hashed first; this MAC also holds
        // both characters that the URL-safe alphabet replaces.
        HmacCase{std::string(100, 'k'), "1GET/",
                 "NV71-CdePglAHbdEGJ67QfG5BVnp1ywj6-CIK_nPiEw="}));

// A zero timestamp is still written as "0", and an empty body adds nothing.
TEST(ApiKeyMessage, JoinsPartsWithoutSeparators) {
  EXPECT_EQ(api_key_message(1700000000, "GET", "/book", ""), "1700000000GET/book");
  EXPECT_EQ(api_key_message(0, "POST", "/x", "{}"), "0POST/x{}");
}

}  // namespace
}  // namespace veltrane::clob
