/*
 * Builds order-book requests and adds the authentication headers of the scheme a request carries.
 * authenticate_clob_request returns early when there is no scheme; otherwise it reads the clock
 * and hands the timestamp to authenticate_clob_request_at, which picks the wallet or the API-key
 * helper by the variant's alternative. Each helper puts that one timestamp into both the signed
 * data and TARN_TIMESTAMP, because a signature over a different second would not match its header.
 * SecretText, which holds the API-key credentials, wipes its bytes before it releases them.
 */
#include "clob/request.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <stdexcept>
#include <type_traits>

#include "clob/signing/api_key.hpp"

namespace veltrane::clob {

// Cleansing must come before clear(), which sets the size to 0 and would leave nothing for the
// call to cover. OPENSSL_cleanse is used because a compiler may drop a plain memset on storage
// that is about to be freed.
void SecretText::wipe() noexcept {
  if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
  s_.clear();
}

SecretText::SecretText(std::string text) : s_(text.begin(), text.end()) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// The moved-from vector is left empty, so the destructor of `o` finds nothing to wipe.
SecretText::SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) {}

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    // Moving into the vector would free the old block with its bytes intact, so they are wiped
    // first. The self check keeps a self-move from erasing the text it should keep.
    wipe();
    s_ = std::move(o.s_);
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

ClobRequest new_clob_request(const core::HttpClient& client, std::uint64_t chain_id,
                             std::string path) {
  return ClobRequest{.client = client, .path = std::move(path), .chain_id = chain_id};
}

std::uint64_t unix_timestamp_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds down, so a clock half a second before the epoch gives -1 and is refused; a
  // truncating cast would give 0 and pass.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  if (secs < 0) throw std::logic_error("system time must not be before Unix epoch");
  return static_cast<std::uint64_t>(secs);
}

namespace {

void add_header(core::HttpRequest& request, std::string_view name, std::string value) {
  request.headers.emplace_back(std::string(name), std::move(value));
}

std::expected<void, ClobError> add_wallet_headers(core::HttpRequest& request,
                                                  const WalletAuth& wallet,
                                                  std::uint64_t chain_id,
                                                  std::uint64_t timestamp) {
  const Hash32 digest =
      clob_auth_digest(wallet.signer.address(), timestamp, wallet.nonce, chain_id);
  // Signing comes before the first add_header, so a signing failure returns with the request's
  // headers unchanged.
  auto sig = wallet.signer.sign_hash(digest);
  if (!sig) return std::unexpected(ClobError(ClobError::Signing{std::move(sig.error())}));
  add_header(request, "TARN_ADDRESS", eip55_address(wallet.signer.address()));
  add_header(request, "TARN_SIGNATURE", "0x" + encode_signature_hex(signature_bytes(*sig)));
  add_header(request, "TARN_TIMESTAMP", std::to_string(timestamp));
  add_header(request, "TARN_NONCE", std::to_string(wallet.nonce));
  return {};
}

void add_api_key_headers(core::HttpRequest& request, const ApiCredentials& creds,
                         std::string_view path, core::Method method,
                         std::optional<std::string_view> body_text, std::uint64_t timestamp) {
  // An absent body is signed as empty text, so the message then ends with the path.
  std::string message =
      api_key_message(timestamp, core::method_name(method), path, body_text.value_or(""));
  std::string signature = api_key_signature(creds.secret.view(), message);
  add_header(request, "TARN_ADDRESS", lower_hex_address(creds.address));
  add_header(request, "TARN_SIGNATURE", std::move(signature));
  add_header(request, "TARN_TIMESTAMP", std::to_string(timestamp));
  add_header(request, "TARN_API_KEY", std::string(creds.api_key.view()));
  add_header(request, "TARN_PASSPHRASE", std::string(creds.passphrase.view()));
}

}  // namespace

std::expected<void, ClobError> authenticate_clob_request_at(
    core::HttpRequest& request, const RequestAuth& auth, std::string_view path,
    core::Method method, std::optional<std::string_view> body_text, std::uint64_t chain_id,
    std::uint64_t timestamp) {
  if (const auto* wallet = std::get_if<WalletAuth>(&auth))
    return add_wallet_headers(request, *wallet, chain_id, timestamp);
  if (const auto* creds = std::get_if<ApiCredentials>(&auth))
    add_api_key_headers(request, *creds, path, method, body_text, timestamp);
  return {};
}

std::expected<void, ClobError> authenticate_clob_request(
    core::HttpRequest& request, const RequestAuth& auth, std::string_view path,
    core::Method method, std::optional<std::string_view> body_text, std::uint64_t chain_id) {
  if (std::holds_alternative<std::monostate>(auth)) return {};  // the clock is not read
  return authenticate_clob_request_at(request, auth, path, method, body_text, chain_id,
                                      unix_timestamp_now());
}

}  // namespace veltrane::clob
