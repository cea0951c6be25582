// The API-key signature of order-book requests: HMAC-SHA256 over
// timestamp || method || path || body, keyed with the bytes of the secret
// exactly as stored (not decoded), written in URL-safe base64 that keeps its
// "=" padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::clob {

// The signed message: the decimal timestamp, the method name, the path
// (without the query) and the compact JSON body text, with no separators.
std::string api_key_message(std::uint64_t timestamp, std::string_view method,
                            std::string_view path, std::string_view body);

// 44 characters: base64 of the 32 MAC bytes with "+" as "-" and "/" as "_".
std::string api_key_signature(std::string_view secret, std::string_view message);

}  // namespace veltrane::clob
