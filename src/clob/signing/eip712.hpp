// Typed-data hashing and the wallet signature of order-book requests.
//
// The wallet scheme proves control of an account by signing the EIP-712
// message `ClobAuth` (address, timestamp, nonce, a fixed attestation text)
// in the domain {name "ClobAuthDomain", version "1", chainId}. Everything
// here is pure computation: Keccak-256 (Ethereum's, pad byte 0x01, not
// SHA3-256), the struct hash, the domain separator, the digest, and a
// secp256k1 recoverable signature with RFC 6979 nonces and low s.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::clob {

using Hash32 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;

Hash32 keccak256(std::span<const std::uint8_t> bytes) noexcept;
Hash32 keccak256(std::string_view text) noexcept;

// "0x" and 40 hex digits, the letters cased by EIP-55 (checksummed form).
std::string eip55_address(const Address& address);
// "0x" and 40 lower-case hex digits.
std::string lower_hex_address(const Address& address);

inline constexpr std::string_view kClobAuthType =
    "ClobAuth(address address,string timestamp,uint256 nonce,string message)";
inline constexpr std::string_view kClobAuthMessage =
    "This message attests that I control the given wallet";
inline constexpr std::string_view kClobAuthDomainType =
    "EIP712Domain(string name,string version,uint256 chainId)";
inline constexpr std::string_view kClobAuthDomainName = "ClobAuthDomain";
inline constexpr std::string_view kClobAuthDomainVersion = "1";

Hash32 clob_auth_struct_hash(const Address& address, std::uint64_t timestamp,
                             std::uint32_t nonce) noexcept;
Hash32 clob_auth_domain_separator(std::uint64_t chain_id) noexcept;
// Keccak-256 of 0x19 0x01 || domain separator || struct hash.
Hash32 clob_auth_digest(const Address& address, std::uint64_t timestamp, std::uint32_t nonce,
                        std::uint64_t chain_id) noexcept;

// r, s (big-endian) and the y-parity of the recovery point.
struct RecoverableSignature {
  Hash32 r{};
  Hash32 s{};
  std::uint8_t y_parity = 0;
};

// r || s || v with v = 27 + y-parity, the form the service expects.
std::array<std::uint8_t, 65> signature_bytes(const RecoverableSignature& sig) noexcept;
// Two lower-case hex digits per byte, high nibble first: 130 digits.
std::string encode_signature_hex(std::span<const std::uint8_t, 65> bytes);

// A local secp256k1 key and its account address. The key bytes are wiped
// when the signer goes away; the signer can be moved but not copied, so the
// key lives in exactly one place. Nothing here ever prints the key.
class WalletSigner {
 public:
  // Refuses a key that is zero or not below the group order. The error text
  // never carries the key.
  static std::expected<WalletSigner, std::string> from_private_key(
      std::span<const std::uint8_t, 32> key);

  WalletSigner(WalletSigner&& other) noexcept;
  WalletSigner& operator=(WalletSigner&& other) noexcept;
  WalletSigner(const WalletSigner&) = delete;
  WalletSigner& operator=(const WalletSigner&) = delete;
  ~WalletSigner();

  const Address& address() const noexcept { return address_; }

  // Signs the 32-byte hash as given (no further hashing).
  std::expected<RecoverableSignature, std::string> sign_hash(const Hash32& hash) const;

 private:
  WalletSigner() = default;
  std::array<std::uint8_t, 32> key_{};
  Address address_{};
};

}  // namespace veltrane::clob
