// The approvals a wallet has given on one chain: the `data` of the
// "/v2/approvals" answer, one ApprovalContract per approval in the order
// received. `contracts` is required (an absent list is "missing field
// `contracts`", an empty array an empty list); `chain_id` is a signed 32-bit
// integer; addresses and `checked_at` are texts carried as sent.
//
// A contract's amount is the one value looked into. It must be a JSON string
// when present (a JSON number is refused: "invalid type: ..., expected a
// string"); absent and null mean no amount. Its text is classified:
//   "max" exactly      Max       written as null, like no amount
//   a plain decimal    Exact     written as the decimal's canonical text
//                                ("+5" -> "5", "007" -> "7", ".5" -> "0.5",
//                                "1_000" -> "1000", "1.50" stays "1.50")
//   any other text     Unparsed  written back unchanged ("MAX", "1e18", "0x10",
//                                "", a number too large for 96 bits)
// An amount text is never an error.
//
//   json::Reader r(envelope_data_text);
//   auto approvals = v2::read_approvals(r);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::data::v2 {

class ApprovalAmount {
 public:
  enum class Case : std::uint8_t { Max, Exact, Unparsed };

  // The amount of the empty text, as `parse` makes it (Unparsed "").
  ApprovalAmount() = default;

  // Never fails: "max" is Max, a text in plain decimal notation (optional
  // sign, digits with at most one point, "_" after a digit ignored; no
  // exponent) whose integer part fits 96 bits is Exact, anything else is
  // kept as Unparsed.
  static ApprovalAmount parse(std::string_view text);

  Case kind() const noexcept { return case_; }
  // The decimal of an Exact amount (zero otherwise).
  const json::Decimal& exact() const noexcept { return exact_; }
  // The text of an Unparsed amount (empty otherwise).
  std::string_view unparsed() const noexcept { return unparsed_; }

  // null for Max; a string otherwise: the decimal's canonical text, or the
  // kept text unchanged.
  json::Value written() const;

  // Exact amounts compare by value: 1.50 equals 1.5, though each writes its own text.
  friend bool operator==(const ApprovalAmount&, const ApprovalAmount&) = default;

 private:
  Case case_ = Case::Unparsed;
  json::Decimal exact_;
  std::string unparsed_;
};

struct ApprovalContract {
  std::optional<ApprovalAmount> amount;
  bool approved = false;
  std::string feature;
  std::string id;
  std::string spender;
  std::string standard;
  std::string token;

  static constexpr std::string_view json_name = "ApprovalContract";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&ApprovalContract::amount>("amount"),
        json::field<&ApprovalContract::approved>("approved"),
        json::field<&ApprovalContract::feature>("feature"),
        json::field<&ApprovalContract::id>("id"),
        json::field<&ApprovalContract::spender>("spender"),
        json::field<&ApprovalContract::standard>("standard"),
        json::field<&ApprovalContract::token>("token"),
    };
  }
};

struct Approvals {
  std::string address;
  std::int32_t chain_id = 0;
  std::string checked_at;  // as sent; not parsed as a time
  std::vector<ApprovalContract> contracts;

  static constexpr std::string_view json_name = "Approvals";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Approvals::address>("address"),
        json::field<&Approvals::chain_id>("chain_id"),
        json::field<&Approvals::checked_at>("checked_at"),
        json::field<&Approvals::contracts>("contracts"),
    };
  }
};

// One value at the reader's position, whitespace first allowed; on success
// the reader stands just after it. On failure only the positioned error
// comes back.
std::expected<Approvals, json::Error> read_approvals(json::Reader& r);
// The value of "contracts": a JSON array of contracts, in order.
std::expected<std::vector<ApprovalContract>, json::Error> read_approval_contract_list(
    json::Reader& r);
std::expected<ApprovalContract, json::Error> read_approval_contract(json::Reader& r);
// The value of "amount": null (no amount) or a JSON string, classified.
std::expected<std::optional<ApprovalAmount>, json::Error> read_approval_amount(json::Reader& r);

}  // namespace veltrane::data::v2

namespace veltrane::json {

template <>
struct Codec<data::v2::ApprovalAmount> {
  static bool read(Reader& r, data::v2::ApprovalAmount& out) {
    std::string_view text;
    if (!r.read_str(text)) return false;
    out = data::v2::ApprovalAmount::parse(text);
    return true;
  }
  static Value write(const data::v2::ApprovalAmount& v) { return v.written(); }
};

}  // namespace veltrane::json
