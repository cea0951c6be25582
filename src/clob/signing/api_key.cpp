/*
 * Joins the parts of a request into one message and signs it with HMAC-SHA256 for the API-key
 * scheme. The message has no separators, so the order of the appends is part of what is signed.
 */
#include "clob/signing/api_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <stdexcept>

namespace veltrane::clob {

std::string api_key_message(std::uint64_t timestamp, std::string_view method,
                            std::string_view path, std::string_view body) {
  // The largest 64-bit value has 20 decimal digits, so to_chars cannot run out of room here.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, timestamp).ptr;
  std::string out;
  out.reserve(static_cast<std::size_t>(end - digits) + method.size() + path.size() + body.size());
  out.append(digits, end);
  out.append(method);
  out.append(path);
  out.append(body);
  return out;
}

std::string api_key_signature(std::string_view secret, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC replaces a key longer than the block by its digest, as RFC 2104 says.
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &mac_len) == nullptr ||
      mac_len != 32)
    throw std::logic_error("HMAC-SHA256 cannot fail");
  // 32 bytes encode to 4 * 11 = 44 characters, and EVP_EncodeBlock also writes a NUL, hence 45.
  // The returned n is 44 and excludes it.
  unsigned char text[45];
  const int n = EVP_EncodeBlock(text, mac, 32);
  OPENSSL_cleanse(mac, sizeof mac);
  std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace veltrane::clob
