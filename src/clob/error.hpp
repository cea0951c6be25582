// The order-book error: the core error for everything the HTTP core reports,
// plus the failures only the order-book service has (two kinds of order
// rejection, the signer limit's refusal of an impossible batch, signing).
//
// Its display text is the Python exception's message, and the Python layer
// picks the exception class from words in that text, so the texts here are
// behaviour. None of them ever carries a key, secret or passphrase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/signer_limit.hpp"
#include "core/transport.hpp"

namespace veltrane::clob {

// A tick size that is not one of the four the service accepts.
struct ParseTickSizeError {
  std::string text;
  friend bool operator==(const ParseTickSizeError&, const ParseTickSizeError&) = default;
};

class ClobError {
 public:
  struct Api {
    core::CoreError error;
    friend bool operator==(const Api&, const Api&) = default;
  };
  struct Crypto {
    std::string message;
    friend bool operator==(const Crypto&, const Crypto&) = default;
  };
  struct Signing {
    std::string message;  // the signer's own text
    friend bool operator==(const Signing&, const Signing&) = default;
  };
  struct InvalidTickSize {
    ParseTickSizeError error;
    friend bool operator==(const InvalidTickSize&, const InvalidTickSize&) = default;
  };
  struct FakUnmatched {
    std::string message;
    friend bool operator==(const FakUnmatched&, const FakUnmatched&) = default;
  };
  struct FokUnfilled {
    std::string message;
    friend bool operator==(const FokUnfilled&, const FokUnfilled&) = default;
  };
  using BurstCapacityExceeded = core::BurstCapacityExceeded;

  // Same order as the alternatives of `Variant`.
  enum class Kind : std::uint8_t {
    Api, Crypto, Signing, InvalidTickSize, FakUnmatched, FokUnfilled, BurstCapacityExceeded
  };
  using Variant = std::variant<Api, Crypto, Signing, InvalidTickSize, FakUnmatched, FokUnfilled,
                               BurstCapacityExceeded>;

  ClobError(core::CoreError e) : v_(Api{std::move(e)}) {}
  ClobError(Api v) : v_(std::move(v)) {}
  ClobError(Crypto v) : v_(std::move(v)) {}
  ClobError(Signing v) : v_(std::move(v)) {}
  ClobError(InvalidTickSize v) : v_(std::move(v)) {}
  ClobError(FakUnmatched v) : v_(std::move(v)) {}
  ClobError(FokUnfilled v) : v_(std::move(v)) {}
  ClobError(BurstCapacityExceeded v) : v_(v) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& value() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }
  // The wrapped core error of the Api variant, else null.
  const core::CoreError* core() const noexcept {
    const Api* a = std::get_if<Api>(&v_);
    return a ? &a->error : nullptr;
  }

  // The one-line text: the core error's own for Api; "FAK order killed
  // unmatched: ...", "batch costs 61 tokens but the Order bucket ..." and so on.
  std::string display() const;
  // The structural form, for fatal-error messages: `Api(...)`, `Signing("...")`.
  std::string debug() const;

  friend bool operator==(const ClobError&, const ClobError&) = default;

 private:
  Variant v_;
};

// A validation error raised before any request is made ("Validation error: "
// and the message).
inline ClobError clob_validation_error(std::string message) {
  return ClobError(core::CoreError(core::CoreError::Validation{std::move(message)}));
}

// The order-book error for a non-2xx answer: the core error of its status and
// body, with a 400 whose message tells of a killed FAK or FOK order turned
// into FakUnmatched or FokUnfilled (the message kept as received).
ClobError clob_error_from_status(std::uint16_t status, std::string_view body);
ClobError clob_error_from_response(core::Response&& answer);

}  // namespace veltrane::clob
