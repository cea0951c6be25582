/*
 * Derives an account address from a private key and produces the wallet scheme's signature.
 * clob_auth_digest combines the domain separator and the struct hash into one digest,
 * WalletSigner::sign_hash signs it, and signature_bytes and encode_signature_hex turn the result
 * into text. The hash inputs are zeroed fixed-size buffers filled at set offsets; those offsets
 * are part of the signed format, so moving a field changes the digest. Key checks and signing
 * share one secp256k1 context, created on first use.
 */
#include "clob/signing/eip712.hpp"

#include <cryptopp/keccak.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace veltrane::clob {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One context for the process, randomized once before anyone signs with it:
// blinding protects the key against timing and power side channels. A
// context is safe to share between threads for signing.
const secp256k1_context* signing_context() {
  // Initialization of a static local runs once even if several threads arrive together, and is
  // tried again on the next call if it throws. The context is not destroyed, so it stays usable
  // while the process exits.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) throw std::runtime_error("secp256k1 context cannot be created");
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1) {
      // Without a seed the context stays unblinded but still signs correctly.
      [[maybe_unused]] const int blinded = secp256k1_context_randomize(c, seed);
    }
    OPENSSL_cleanse(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

// Writes v as a 32-byte big-endian word, the ABI form of a uint256: the low byte lands in word[31]
// and the first 24 bytes stay zero. For v = 258 (0x0102), word[30] is 1 and word[31] is 2.
void put_u64_word(std::uint8_t* word, std::uint64_t v) noexcept {
  std::memset(word, 0, 32);
  for (int i = 0; i < 8; ++i) word[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Hash32 keccak256(std::span<const std::uint8_t> bytes) noexcept {
  Hash32 out;
  CryptoPP::Keccak_256 h;
  h.Update(bytes.data(), bytes.size());
  h.Final(out.data());
  return out;
}

Hash32 keccak256(std::string_view text) noexcept {
  return keccak256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string lower_hex_address(const Address& address) {
  std::string out = "0x";
  out.reserve(42);
  for (std::uint8_t b : address) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string eip55_address(const Address& address) {
  std::string out = lower_hex_address(address);
  // EIP-55 hashes the 40 lower-case digits without "0x", so the hash must be complete before the
  // loop changes any letter.
  const Hash32 h = keccak256(std::string_view(out).substr(2));
  for (std::size_t i = 0; i < 40; ++i) {
    char& c = out[2 + i];
    if (c < 'a' || c > 'f') continue;
    // Digit i is paired with hex digit i of the hash: even i takes the high nibble of byte i / 2,
    // odd i the low one. For i = 5 that is h[2] & 0x0F; if it is 9, a 'c' becomes 'C', and if it
    // is 7, it stays 'c'.
    const std::uint8_t nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0x0F);
    if (nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Hash32 clob_auth_struct_hash(const Address& address, std::uint64_t timestamp,
                             std::uint32_t nonce) noexcept {
  // Five 32-byte words: the type hash, then the four fields in the order kClobAuthType declares
  // them. Strings enter as their Keccak-256, the address and nonce as padded words.
  std::array<std::uint8_t, 160> buf{};
  const Hash32 type_hash = keccak256(kClobAuthType);
  std::memcpy(buf.data(), type_hash.data(), 32);
  // The address is right-aligned in its word, after 12 zero bytes left from the initialization.
  std::memcpy(buf.data() + 32 + 12, address.data(), 20);
  // The type declares timestamp as a string, so its decimal digits are hashed: 1700000000 goes in
  // as ten characters, not as an integer word.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, timestamp).ptr;
  const Hash32 ts_hash = keccak256(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  std::memcpy(buf.data() + 64, ts_hash.data(), 32);
  put_u64_word(buf.data() + 96, nonce);
  const Hash32 msg_hash = keccak256(kClobAuthMessage);
  std::memcpy(buf.data() + 128, msg_hash.data(), 32);
  return keccak256(buf);
}

Hash32 clob_auth_domain_separator(std::uint64_t chain_id) noexcept {
  // Four words in the order of kClobAuthDomainType: three hashes at 0, 32 and 64, then the chain
  // id at 96. Because the chain id is included, a signature made for one chain does not verify for
  // another.
  std::array<std::uint8_t, 128> buf{};
  const Hash32 parts[3] = {keccak256(kClobAuthDomainType), keccak256(kClobAuthDomainName),
                           keccak256(kClobAuthDomainVersion)};
  for (int i = 0; i < 3; ++i) std::memcpy(buf.data() + 32 * i, parts[i].data(), 32);
  put_u64_word(buf.data() + 96, chain_id);
  return keccak256(buf);
}

Hash32 clob_auth_digest(const Address& address, std::uint64_t timestamp, std::uint32_t nonce,
                        std::uint64_t chain_id) noexcept {
  // 2 prefix bytes and two 32-byte hashes, packed without padding: 2 + 32 + 32 = 66.
  std::array<std::uint8_t, 66> buf{};
  buf[0] = 0x19;
  buf[1] = 0x01;
  const Hash32 domain = clob_auth_domain_separator(chain_id);
  const Hash32 body = clob_auth_struct_hash(address, timestamp, nonce);
  std::memcpy(buf.data() + 2, domain.data(), 32);
  std::memcpy(buf.data() + 34, body.data(), 32);
  return keccak256(buf);
}

std::array<std::uint8_t, 65> signature_bytes(const RecoverableSignature& sig) noexcept {
  std::array<std::uint8_t, 65> out{};
  std::memcpy(out.data(), sig.r.data(), 32);
  std::memcpy(out.data() + 32, sig.s.data(), 32);
  out[64] = static_cast<std::uint8_t>(27 + sig.y_parity);
  return out;
}

// No "0x" is written here; add_wallet_headers puts it in front.
std::string encode_signature_hex(std::span<const std::uint8_t, 65> bytes) {
  std::string out;
  out.reserve(130);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::expected<WalletSigner, std::string> WalletSigner::from_private_key(
    std::span<const std::uint8_t, 32> key) {
  const secp256k1_context* ctx = signing_context();
  if (secp256k1_ec_seckey_verify(ctx, key.data()) != 1)
    return std::unexpected(std::string("invalid private key"));
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, key.data()) != 1)
    return std::unexpected(std::string("invalid private key"));
  // The uncompressed form is a tag byte 0x04, then X and Y of 32 bytes each. The address hash
  // skips the tag, hence the offset of 1 and the length of 64.
  unsigned char uncompressed[65];
  std::size_t len = sizeof uncompressed;
  secp256k1_ec_pubkey_serialize(ctx, uncompressed, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // The account address: the last 20 bytes of Keccak-256 of X || Y.
  const Hash32 h = keccak256(std::span<const std::uint8_t>(uncompressed + 1, 64));
  WalletSigner s;
  std::memcpy(s.key_.data(), key.data(), 32);
  std::memcpy(s.address_.data(), h.data() + 12, 20);
  return s;
}

// Moving a std::array copies its bytes, so the source has to be wiped explicitly. A moved-from
// signer keeps its address but no usable key, and must not be used to sign.
WalletSigner::WalletSigner(WalletSigner&& other) noexcept
    : key_(other.key_), address_(other.address_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

WalletSigner& WalletSigner::operator=(WalletSigner&& other) noexcept {
  // Without this check a self-move would wipe the only copy of the key.
  if (this != &other) {
    key_ = other.key_;
    address_ = other.address_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

WalletSigner::~WalletSigner() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<RecoverableSignature, std::string> WalletSigner::sign_hash(
    const Hash32& hash) const {
  const secp256k1_context* ctx = signing_context();
  secp256k1_ecdsa_recoverable_signature rsig;
  // A null nonce function selects RFC 6979; the library always produces a
  // low-s signature.
  if (secp256k1_ecdsa_sign_recoverable(ctx, &rsig, hash.data(), key_.data(), nullptr,
                                       nullptr) != 1)
    return std::unexpected(std::string("signing failed"));
  unsigned char compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recid, &rsig);
  RecoverableSignature out;
  std::memcpy(out.r.data(), compact, 32);
  std::memcpy(out.s.data(), compact + 32, 32);
  // recid runs from 0 to 3. Bit 0 is the parity of y; bit 1, set when x of the nonce point is not
  // below the group order, is dropped, so v can only be 27 or 28.
  out.y_parity = static_cast<std::uint8_t>(recid & 1);
  return out;
}

}  // namespace veltrane::clob
