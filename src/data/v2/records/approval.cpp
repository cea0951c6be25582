/*
 * Classifies an amount's text and turns it back into JSON, while the readers delegate to
 * json::read_one, with string amounts reaching parse through the header's Codec specialisation.
 */
#include "data/v2/records/approval.hpp"

#include <utility>

namespace veltrane::data::v2 {

ApprovalAmount ApprovalAmount::parse(std::string_view text) {
  ApprovalAmount out;
  if (text == "max") {
    out.case_ = Case::Max;
    return out;
  }
  // The decimal type also reads scientific notation; an amount with an
  // exponent is kept as text instead.
  if (text.find_first_of("eE") == std::string_view::npos) {
    if (std::optional<json::Decimal> d = json::Decimal::parse(text)) {
      out.case_ = Case::Exact;
      out.exact_ = *d;
      return out;
    }
  }
  // Reached by exponent texts such as "1e18" and by texts the decimal parser rejects; case_ still
  // holds its default, Unparsed.
  out.unparsed_.assign(text);
  return out;
}

json::Value ApprovalAmount::written() const {
  switch (case_) {
    case Case::Max:
      // A default Value is null, so a written Max reads back as no amount: the distinction is lost
      // in a round trip.
      return json::Value();
    case Case::Exact:
      return json::Value::string(exact_.to_string());
    case Case::Unparsed:
      break;
  }
  return json::Value::string(unparsed_);
}

std::expected<Approvals, json::Error> read_approvals(json::Reader& r) {
  return json::read_one<Approvals>(r);
}

std::expected<std::vector<ApprovalContract>, json::Error> read_approval_contract_list(
    json::Reader& r) {
  return json::read_one<std::vector<ApprovalContract>>(r);
}

std::expected<ApprovalContract, json::Error> read_approval_contract(json::Reader& r) {
  return json::read_one<ApprovalContract>(r);
}

std::expected<std::optional<ApprovalAmount>, json::Error> read_approval_amount(json::Reader& r) {
  return json::read_one<std::optional<ApprovalAmount>>(r);
}

}  // namespace veltrane::data::v2
