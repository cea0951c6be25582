/*
 * Turns order-book errors into text and sorts failed answers into error variants. Both
 * `clob_error_from_status` and `clob_error_from_response` let the core build its error first, then
 * pass it to `reclassify`, which recognises killed FAK and FOK orders by words in the message.
 * `display` and `debug` visit the variant with one functor each, so a new alternative needs an
 * overload in both or the visit does not compile.
 */
#include "clob/error.hpp"

#include <algorithm>

#include "core/send.hpp"

namespace veltrane::clob {
namespace {

struct Display {
  std::string operator()(const ClobError::Api& e) const { return e.error.display(); }
  std::string operator()(const ClobError::Crypto& e) const { return "Crypto error: " + e.message; }
  // One word naming the signing facility; it must hold none of the words the
  // Python layer picks exception classes by, so the error stays an ApiError.
  std::string operator()(const ClobError::Signing& e) const { return "Signer error: " + e.message; }
  std::string operator()(const ClobError::InvalidTickSize& e) const {
    return "invalid tick size: " + e.error.text + ". Valid values are 0.1, 0.01, 0.001, or 0.0001";
  }
  std::string operator()(const ClobError::FakUnmatched& e) const {
    return "FAK order killed unmatched: " + e.message;
  }
  std::string operator()(const ClobError::FokUnfilled& e) const {
    return "FOK order killed unfilled: " + e.message;
  }
  // The capacity appears twice, as the ceiling and as the suggested batch size: cost 61 against
  // capacity 60 reads "batch costs 61 tokens", "holds at most 60" and "batches of 60 or fewer".
  std::string operator()(const ClobError::BurstCapacityExceeded& e) const {
    const std::string cap = std::to_string(e.capacity);
    std::string out = "batch costs ";
    out += std::to_string(e.cost);
    out += " tokens but the ";
    out += core::signer_bucket_name(e.bucket);
    out += " bucket at tier ";
    out += core::signer_tier_name(e.tier);
    out += " holds at most ";
    out += cap;
    out += "; this can never succeed \u2014 split it into batches of ";
    out += cap;
    out += " or fewer";
    return out;
  }
};

// Message texts go through `core::debug_quote`, whereas numbers and the tier and bucket names are
// written bare.
struct Debug {
  std::string operator()(const ClobError::Api& e) const { return "Api(" + e.error.debug() + ")"; }
  std::string operator()(const ClobError::Crypto& e) const {
    return "Crypto(" + core::debug_quote(e.message) + ")";
  }
  std::string operator()(const ClobError::Signing& e) const {
    return "Signing(" + core::debug_quote(e.message) + ")";
  }
  std::string operator()(const ClobError::InvalidTickSize& e) const {
    return "InvalidTickSize(ParseTickSizeError(" + core::debug_quote(e.error.text) + "))";
  }
  std::string operator()(const ClobError::FakUnmatched& e) const {
    return "FakUnmatched { message: " + core::debug_quote(e.message) + " }";
  }
  std::string operator()(const ClobError::FokUnfilled& e) const {
    return "FokUnfilled { message: " + core::debug_quote(e.message) + " }";
  }
  std::string operator()(const ClobError::BurstCapacityExceeded& e) const {
    std::string out = "BurstCapacityExceeded { cost: " + std::to_string(e.cost);
    out += ", capacity: " + std::to_string(e.capacity);
    out += ", tier: ";
    out += core::signer_tier_name(e.tier);
    out += ", bucket: ";
    out += core::signer_bucket_name(e.bucket);
    out += " }";
    return out;
  }
};

// Case-sensitive, so `reclassify` passes lowered text and lower-case needles.
bool contains(std::string_view haystack, std::string_view needle) noexcept {
  return haystack.find(needle) != std::string_view::npos;
}

// Only a 400 (the core's Validation) is looked at; the FAK test comes first.
ClobError reclassify(core::CoreError core) {
  // `v` points into `core`, so `core` may be moved from only where `v` is no longer read.
  const auto* v = core.get_if<core::CoreError::Validation>();
  if (v == nullptr) return ClobError(std::move(core));
  std::string lower = v->message;
  // Lowers ASCII letters only, so the result does not depend on the locale and other bytes pass
  // unchanged. This copy serves the search alone.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // Both the order type and an outcome phrase must appear. "FAK order: No orders found" lowers to
  // a text holding "fak order" and "no orders found", so it becomes FakUnmatched with its original
  // casing; "no match" alone stays a core error.
  if (contains(lower, "fak order") && (contains(lower, "no match") || contains(lower, "no orders found")))
    return ClobError(ClobError::FakUnmatched{v->message});
  if (contains(lower, "fok order") && (contains(lower, "fully filled") || contains(lower, "killed")))
    return ClobError(ClobError::FokUnfilled{v->message});
  return ClobError(std::move(core));
}

}  // namespace

std::string ClobError::display() const { return std::visit(Display{}, v_); }
std::string ClobError::debug() const { return std::visit(Debug{}, v_); }

ClobError clob_error_from_status(std::uint16_t status, std::string_view body) {
  return reclassify(core::core_error_from_status(status, body));
}

// Consumes the answer: it is moved into the core, so the caller must read what it needs from it
// beforehand.
ClobError clob_error_from_response(core::Response&& answer) {
  return reclassify(core::core_error_from_response(std::move(answer)));
}

}  // namespace veltrane::clob
