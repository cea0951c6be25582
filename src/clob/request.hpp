// The order-book request: the core request's fields plus an HTTP method, an
// optional JSON body, an authentication choice, an optional signer-limit slot
// and the chain id; and the authentication step that adds the headers of the
// chosen scheme to each attempt.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clob/signing/eip712.hpp"
#include "clob/error.hpp"
#include "core/client.hpp"
#include "core/request.hpp"
#include "core/signer_limit.hpp"
#include "core/transport.hpp"
#include "json/value.hpp"

namespace veltrane::clob {

// Text that must not outlive its use: move-only, wiped when it goes away,
// never printed. Holds API keys, secrets and passphrases.
class SecretText {
 public:
  SecretText() = default;
  // Copies the bytes into storage of its own and wipes `text`.
  explicit SecretText(std::string text);
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const noexcept { return {s_.data(), s_.size()}; }

 private:
  void wipe() noexcept;
  // A vector, not a string: moving it always hands over the heap block, so
  // no copy of the bytes stays behind in a small-string buffer.
  std::vector<char> s_;
};

// The API-key scheme's credentials.
struct ApiCredentials {
  Address address{};
  SecretText api_key;
  SecretText secret;  // its bytes as stored (not decoded) key the HMAC
  SecretText passphrase;
};

// The wallet scheme: a local key and the nonce put into the signed message.
struct WalletAuth {
  WalletSigner signer;
  std::uint32_t nonce = 0;
};

// None (std::monostate): no headers. Every route of this module builds None.
using RequestAuth = std::variant<std::monostate, WalletAuth, ApiCredentials>;

// A request that meters itself on the order-book signer limit.
struct SignerSlot {
  std::shared_ptr<core::SignerLimit> limit;
  core::SignerLimitKind kind = 0;
  std::uint32_t batch = 0;
};

struct ClobRequest {
  core::HttpClient client;
  std::string path;  // begins with "/"; matched against the route quotas and signed
  core::Method method = core::Method::Get;
  std::vector<core::QueryPair> query;  // appended in order when sent
  std::optional<json::Value> body;      // sent with POST, PUT and DELETE; never with GET
  RequestAuth auth;
  std::optional<SignerSlot> signer;
  std::uint64_t chain_id = 0;
};

// A GET request with no query, no body, no authentication and no signer slot.
ClobRequest new_clob_request(const core::HttpClient& client, std::uint64_t chain_id,
                             std::string path);

// Seconds since the Unix epoch, the fraction dropped. A clock before 1970 is
// a broken machine: a fatal error.
std::uint64_t unix_timestamp_now();

// Adds the headers of `auth` to `request`, reading the clock once: the wallet
// scheme TARN_ADDRESS (EIP-55), TARN_SIGNATURE, TARN_TIMESTAMP, TARN_NONCE;
// the API-key scheme TARN_ADDRESS (lower case), TARN_SIGNATURE,
// TARN_TIMESTAMP, TARN_API_KEY, TARN_PASSPHRASE. None adds nothing.
// `body_text` is the compact JSON text of the request's body, or none.
std::expected<void, ClobError> authenticate_clob_request(
    core::HttpRequest& request, const RequestAuth& auth, std::string_view path,
    core::Method method, std::optional<std::string_view> body_text, std::uint64_t chain_id);

// The same at a given timestamp (tests, and the one clock read above).
std::expected<void, ClobError> authenticate_clob_request_at(
    core::HttpRequest& request, const RequestAuth& auth, std::string_view path,
    core::Method method, std::optional<std::string_view> body_text, std::uint64_t chain_id,
    std::uint64_t timestamp);

}  // namespace veltrane::clob
