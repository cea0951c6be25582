// The approval records and the classification of an approval's amount. Each
// table case reads one answer and shows the compact JSON the writer makes of
// it (or one member of it), or the error with its position; every case runs
// through the named reader (then written) and through the one-pass reading.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/approval.hpp"
#include "data_v2_records_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::array_text;
using test_util::Case;
using test_util::case_name;
using test_util::Member;
using test_util::object_text;
using test_util::python_class;
using test_util::Run;
using test_util::run;

// Checks how approvals and their contracts are read, and what becomes of an amount on its way into
// the value and back to text. contract() builds one contract, approvals() wraps contracts that are
// already text into the outer object, and the case functions send the results through both
// parameterised tests. Those see an amount's classification only through its written form, so a
// direct test asks the value for its kind. Another writes a record, reads that text again and
// writes it once more, to show that the written form is stable.
constexpr char kAmountKey[] = "amount";
constexpr char kChainIdKey[] = "chain_id";
constexpr char kContractsKey[] = "contracts";

constexpr Run kApprovals = run<read_approvals>;
constexpr Run kChainId = run<read_approvals, kChainIdKey>;
constexpr Run kContracts = run<read_approvals, kContractsKey>;
constexpr Run kContract = run<read_approval_contract>;
constexpr Run kContractList = run<read_approval_contract_list>;
constexpr Run kContractAmount = run<read_approval_contract, kAmountKey>;
// Runs the amount reader alone, so the body is the bare value with no contract around it and
// columns count from the value itself.
constexpr Run kAmount = run<read_approval_amount>;

// Every member of a contract, in declaration order.
constexpr Member kContractMembers[] = {
    {"amount", R"("1.50")"},  {"approved", "true"},    {"feature", R"("trading")"},
    {"id", R"("c1")"},        {"spender", R"("0xs")"}, {"standard", R"("fungible")"},
    {"token", R"("0xt")"},
};
// Equal to what contract() returns with no arguments, because the table's values already stand in
// the writer's form; the amount 1.50 keeps its last zero.
const std::string kContractWritten =
    R"({"amount":"1.50","approved":true,"feature":"trading","id":"c1","spender":"0xs",)"
    R"("standard":"fungible","token":"0xt"})";

// An amount passed in first replaces the table's 1.50 and leads the object, so its value starts at
// column 11, after {"amount":.
std::string contract(std::initializer_list<Member> first = {},
                     std::initializer_list<std::string_view> dropped = {}) {
  return object_text(kContractMembers, first, dropped);
}
std::string contract_array(std::size_t count) { return array_text(kContractMembers, count); }

// An Approvals object, its keys in declaration order: with contracts already
// written, also the text the writer gives.
std::string approvals(std::string_view contracts, std::string_view chain_id = "137") {
  // Nothing is quoted or escaped here. Both arguments go in as JSON, so a caller passes 137 for a
  // number and "137" with its quotes for a text. The chain id starts at column 29 and, when it has
  // three digits, the contracts start at column 81.
  return R"({"address":"0xw","chain_id":)" + std::string(chain_id) +
         R"(,"checked_at":"2026-12-13T23:00:00Z","contracts":)" + std::string(contracts) + "}";
}

class DataV2ApprovalReading : public ::testing::TestWithParam<Case> {};

TEST_P(DataV2ApprovalReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// Running the same table again keeps the two ways of reading in step: a message or column changed
// in just one of them fails in one of these two tests.
TEST_P(DataV2ApprovalReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

std::vector<Case> approvals_cases() {
  const std::string two = "[" + contract() + "," + contract({{"amount", R"("max")"}}) + "]";
  // The second contract went in with the amount "max", which is written as null; its other members
  // equal those of the first.
  const std::string two_written =
      "[" + kContractWritten + "," +
      R"({"amount":null,"approved":true,"feature":"trading","id":"c1","spender":"0xs",)"
      R"("standard":"fungible","token":"0xt"}])";
  // An empty contract is said to lack approved and not amount, because amount may be absent. The
  // column counts through the enclosing text: 80 characters up to the contracts value, 1 for the
  // bracket, 115 for the first contract, then ,{} ends at 199. chain_id is held to the signed
  // 32-bit range, so 2147483648 is one too large and -2147483649 one too small, and 137.0 is
  // refused although it is whole.
  return {
      {"contracts_in_order", kApprovals, approvals(two), approvals(two_written)},
      {"no_contracts", kApprovals, approvals("[]"), approvals("[]")},
      {"array_form", kApprovals,
       R"(["0xw",137,"2026-12-13T23:00:00Z",[)" + contract_array(7) + "]]",
       approvals("[" + kContractWritten + "]")},
      {"undeclared_members", kApprovals,
       R"({"x":{"a":[1,[2]]},"address":"0xw","chain_id":137,"chainId":"no",)"
       R"("checked_at":"2026-12-13T23:00:00Z","contracts":[],"y":null})",
       approvals("[]")},
      {"empty_object", kApprovals, "{}", "error: missing field `address` at line 1 column 2"},
      {"missing_contracts", kApprovals,
       R"({"address":"0xw","chain_id":137,"checked_at":"t"})",
       "error: missing field `contracts` at line 1 column 49"},
      {"contracts_null", kApprovals, approvals("null"),
       "error: invalid type: null, expected a sequence at line 1 column 84"},
      {"address_twice", kApprovals, R"({"address":"a","address":"a"})",
       "error: duplicate field `address` at line 1 column 24"},
      {"array_of_3", kApprovals, R"(["0xw",137,"t"])",
       "error: invalid length 3, expected struct Approvals with 4 elements at line 1 column 15"},
      {"record_null", kApprovals, "null",
       "error: invalid type: null, expected struct Approvals at line 1 column 4"},
      {"chain_id_negative", kChainId, approvals("[]", "-1"), "-1"},
      {"chain_id_above", kChainId, approvals("[]", "2147483648"),
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
      {"chain_id_below", kChainId, approvals("[]", "-2147483649"),
       "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 39"},
      {"chain_id_whole_float", kChainId, approvals("[]", "137.0"),
       "error: invalid type: floating point `137.0`, expected i32 at line 1 column 33"},
      {"chain_id_text", kChainId, approvals("[]", R"("137")"),
       "error: invalid type: string \"137\", expected i32 at line 1 column 33"},
      {"contract_fails_in_list", kContracts, approvals("[" + contract() + ",{}]"),
       "error: missing field `approved` at line 1 column 199"},
  };
}
INSTANTIATE_TEST_SUITE_P(Approvals, DataV2ApprovalReading,
                         ::testing::ValuesIn(approvals_cases()), case_name);

std::vector<Case> contract_cases() {
  const std::string full = contract_array(7);
  // The seven values take 51 characters, so an eighth put in before the bracket is met at column
  // 52, its opening quote. Amount with a capital is another key, so its number 5 is skipped
  // instead of refused. A map where a sequence is expected is refused before its brace is
  // consumed, hence column 0, while a null or a number is reported after it has been read.
  return {
      {"every_member", kContract, contract(), kContractWritten},
      {"array_form", kContract, full, kContractWritten},
      {"array_of_6", kContract, contract_array(6),
       "error: invalid length 6, expected struct ApprovalContract with 7 elements at line 1 "
       "column 45"},
      {"array_of_8", kContract, std::string(full).insert(full.size() - 1, R"(,"x")"),
       "error: trailing characters at line 1 column 52"},
      {"array_form_amount_null", kContract, "[null" + full.substr(full.find(',')),
       R"({"amount":null,"approved":true,"feature":"trading","id":"c1","spender":"0xs",)"
       R"("standard":"fungible","token":"0xt"})"},
      {"missing_approved", kContract, contract({}, {"approved"}),
       "error: missing field `approved` at line 1 column 99"},
      {"missing_feature_and_token", kContract, contract({}, {"feature", "token"}),
       "error: missing field `feature` at line 1 column 81"},
      {"undeclared_members", kContract,
       contract({{"extra", R"({"deep":[[{"a":[]}]]})"}, {"Amount", "5"}}), kContractWritten},
      {"amount_twice_null_first", kContract, contract({{"amount", "null"}, {"amount", R"("max")"}}),
       "error: duplicate field `amount` at line 1 column 23"},
      {"approved_text", kContract, contract({{"approved", R"("yes")"}}),
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {"token_null", kContract, contract({{"token", "null"}}),
       "error: invalid type: null, expected a string at line 1 column 13"},
      {"contract_string", kContract, R"("c")",
       "error: invalid type: string \"c\", expected struct ApprovalContract at line 1 column 3"},
      {"contract_number", kContract, "1",
       "error: invalid type: integer `1`, expected struct ApprovalContract at line 1 column 1"},
      {"contract_null", kContract, "null",
       "error: invalid type: null, expected struct ApprovalContract at line 1 column 4"},
      {"list_empty", kContractList, "[]", "[]"},
      {"list_null_element", kContractList, "[null]",
       "error: invalid type: null, expected struct ApprovalContract at line 1 column 5"},
      {"list_object", kContractList, contract(),
       "error: invalid type: map, expected a sequence at line 1 column 0"},
  };
}
INSTANTIATE_TEST_SUITE_P(Contract, DataV2ApprovalReading, ::testing::ValuesIn(contract_cases()),
                         case_name);

// What an amount text is written back as: null for "max", the canonical text
// of a plain decimal, any other text unchanged.
std::vector<Case> amount_cases() {
  // This has 78 digits against the 29 of the largest mantissa, so it cannot become a decimal and
  // has to come through as text.
  const std::string two_256 =
      "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  // The amount is raw JSON, so a text carries its own quotes; this also lets a case pass null, 5
  // or {} to try other types.
  auto with = [](std::string_view amount) { return contract({{"amount", amount}}); };
  return {
      {"max", kContractAmount, with(R"("max")"), "null"},
      {"max_upper_case", kContractAmount, with(R"("MAX")"), R"("MAX")"},
      {"max_title_case", kContractAmount, with(R"("Max")"), R"("Max")"},
      {"max_leading_space", kContractAmount, with(R"(" max")"), R"(" max")"},
      {"max_escaped", kContractAmount, with(R"("\u006dax")"), "null"},
      {"integer", kContractAmount, with(R"("1000000")"), R"("1000000")"},
      {"scale_kept", kContractAmount, with(R"("1.50")"), R"("1.50")"},
      {"plus_sign", kContractAmount, with(R"("+5")"), R"("5")"},
      {"leading_zeros", kContractAmount, with(R"("007")"), R"("7")"},
      {"underscore", kContractAmount, with(R"("1_000")"), R"("1000")"},
      {"no_integer_part", kContractAmount, with(R"(".5")"), R"("0.5")"},
      {"no_fraction_digits", kContractAmount, with(R"("5.")"), R"("5")"},
      {"negative_zero", kContractAmount, with(R"("-0")"), R"("0")"},
      {"negative_zero_with_scale", kContractAmount, with(R"("-0.00")"), R"("0.00")"},
      {"negative", kContractAmount, with(R"("-1.25")"), R"("-1.25")"},
      {"small_fraction", kContractAmount, with(R"("0.005")"), R"("0.005")"},
      {"largest_mantissa", kContractAmount, with(R"("79228162514264337593543950335")"),
       R"("79228162514264337593543950335")"},
      {"mantissa_too_large", kContractAmount, with(R"("79228162514264337593543950336")"),
       R"("79228162514264337593543950336")"},
      {"fraction_rounded_to_28_digits", kContractAmount,
       with(R"("0.12345678901234567890123456789")"), R"("0.1234567890123456789012345679")"},
      {"exponent", kContractAmount, with(R"("1e18")"), R"("1e18")"},
      {"upper_case_exponent", kContractAmount, with(R"("1E3")"), R"("1E3")"},
      {"hex", kContractAmount, with(R"("0x10")"), R"("0x10")"},
      {"empty", kContractAmount, with(R"("")"), R"("")"},
      {"sign_only", kContractAmount, with(R"("-")"), R"("-")"},
      {"point_only", kContractAmount, with(R"(".")"), R"(".")"},
      {"two_points", kContractAmount, with(R"("1.2.3")"), R"("1.2.3")"},
      {"inner_space", kContractAmount, with(R"("1 000")"), R"("1 000")"},
      {"leading_underscore", kContractAmount, with(R"("_1")"), R"("_1")"},
      {"two_to_the_256_minus_1", kContractAmount, with("\"" + two_256 + "\""),
       "\"" + two_256 + "\""},
      {"null", kContractAmount, with("null"), "null"},
      {"absent", kContractAmount, contract({}, {"amount"}), "null"},
      {"integer_number", kContractAmount, with("5"),
       "error: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"float_number", kContractAmount, with("1.5"),
       "error: invalid type: floating point `1.5`, expected a string at line 1 column 13"},
      {"boolean", kContractAmount, with("true"),
       "error: invalid type: boolean `true`, expected a string at line 1 column 14"},
      {"object", kContractAmount, with("{}"),
       "error: invalid type: map, expected a string at line 1 column 10"},
      {"misspelt_null", kContractAmount, with("nil"), "error: expected ident at line 1 column 12"},
      {"reader_null", kAmount, " null", "null"},
      {"reader_text", kAmount, R"("+1.0")", R"("1.0")"},
      {"reader_cut_off_null", kAmount, "nu", "error: EOF while parsing a value at line 1 column 2"},
      {"reader_number", kAmount, "7",
       "error: invalid type: integer `7`, expected a string at line 1 column 1"},
  };
}
INSTANTIATE_TEST_SUITE_P(Amount, DataV2ApprovalReading, ::testing::ValuesIn(amount_cases()),
                         case_name);

// The written form shows null both for max and for a contract without an amount, and the same
// digits for a decimal and a kept text, so the kind is asked directly here.
TEST(DataV2Approval, AmountCases) {
  const ApprovalAmount max = ApprovalAmount::parse("max");
  EXPECT_EQ(max.kind(), ApprovalAmount::Case::Max);

  const ApprovalAmount exact = ApprovalAmount::parse("1.50");
  // An assertion and not an expectation, because the decimal is asked for below and is there only
  // when the amount was classified as exact.
  ASSERT_EQ(exact.kind(), ApprovalAmount::Case::Exact);
  // The number is held as 150 with scale 2, that is 150 / 10^2. It is not reduced to 15 with scale
  // 1, which is how 1.50 can be written with its last zero.
  EXPECT_EQ(exact.exact().mantissa(), 150u);
  EXPECT_EQ(exact.exact().scale(), 2u);
  EXPECT_FALSE(exact.exact().negative());

  const ApprovalAmount kept = ApprovalAmount::parse("1e18");
  // An exponent is not taken for a plain decimal, so the text is held unchanged and not expanded
  // to 1 followed by 18 zeros.
  ASSERT_EQ(kept.kind(), ApprovalAmount::Case::Unparsed);
  EXPECT_EQ(kept.unparsed(), "1e18");

  EXPECT_EQ(ApprovalAmount::parse("").kind(), ApprovalAmount::Case::Unparsed);
  // An amount built from nothing equals the empty text, which is an unparsed amount and neither
  // zero nor max.
  EXPECT_EQ(ApprovalAmount(), ApprovalAmount::parse(""));
}

// What the writer gives reads back to the same written value, whatever the
// amount was classified as.
TEST(DataV2Approval, WrittenAmountsReadBackTheSame) {
  // Texts that change do so on the first writing only: +5 becomes 5 and then stays 5, while max
  // becomes null, which reads back as no amount and is written as null again.
  for (std::string_view amount :
       {R"("max")", R"("+5")", R"("-0.00")", R"(".5")", R"("0.12345678901234567890123456789")",
        R"("1e18")", R"("")", R"("MAX")", "null"}) {
    const std::string body = approvals("[" + contract({{"amount", amount}}) + "]");
    json::Reader r(body);
    auto a = read_approvals(r);
    ASSERT_TRUE(a) << a.error().text();
    const std::string written = json::to_compact(json::to_value(*a));
    json::Reader again(written);
    auto b = read_approvals(again);
    ASSERT_TRUE(b) << b.error().text();
    // Compared with the first output and not with the body, since the body may hold a form such as
    // +5 that the writer does not give back.
    EXPECT_EQ(json::to_compact(json::to_value(*b)), written) << amount;
  }
}

TEST(DataV2Approval, FieldsHoldTheReadValues) {
  const std::string body =
      approvals("[" + contract() + "," + contract({{"amount", "null"}, {"approved", "false"}}) +
                "]", "-7");
  json::Reader r(body);
  auto a = read_approvals(r);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->address, "0xw");
  EXPECT_EQ(a->chain_id, -7);
  EXPECT_EQ(a->checked_at, "2026-12-13T23:00:00Z");
  // The size is asserted first because indexing a vector past its end is undefined.
  ASSERT_EQ(a->contracts.size(), 2u);
  ASSERT_TRUE(a->contracts[0].amount.has_value());
  EXPECT_EQ(a->contracts[0].amount->kind(), ApprovalAmount::Case::Exact);
  EXPECT_TRUE(a->contracts[0].approved);
  EXPECT_EQ(a->contracts[0].standard, "fungible");
  // A null leaves the member without a value, as opposed to an amount of some kind.
  EXPECT_FALSE(a->contracts[1].amount.has_value());
  EXPECT_FALSE(a->contracts[1].approved);
  // The reader has consumed the body up to and including its closing brace.
  EXPECT_EQ(r.offset(), body.size());
}

TEST(DataV2Approval, PythonClass) {
  // The class name comes first, then the attributes in the order of the keys; comparing vectors
  // makes that order count.
  EXPECT_EQ(python_class<Approvals>(),
            (std::vector<std::string>{"Approvals", "address", "chain_id", "checked_at",
                                      "contracts"}));
}

}  // namespace
}  // namespace veltrane::data::v2
