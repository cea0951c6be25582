/*
 * Checks the kind and the wording of order-book errors. One table builds errors by hand and
 * compares their display and debug forms; another passes an HTTP status and body to
 * clob_error_from_status and checks which kind comes out and how it reads. Both tables compare
 * whole texts, so any change of wording, even of punctuation, has to be made here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "clob/error.hpp"

namespace veltrane::clob {
namespace {

using core::CoreError;

// The name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
struct DisplayCase {
  const char* name;
  ClobError error;
  std::string display;
  std::string debug;
};

class ClobErrorText : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ClobErrorText, DisplayAndDebug) {
  EXPECT_EQ(GetParam().error.display(), GetParam().display);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// Display puts the message in as it is, while debug quotes and escapes it: m "q" stays so in the
// first and becomes "m \"q\"" in the second. The burst texts name the capacity twice: 61 tokens
// against a bucket of 60 are refused with the advice to use batches of 60 or fewer.
INSTANTIATE_TEST_SUITE_P(
    Variants, ClobErrorText,
    ::testing::Values(
        DisplayCase{"ApiKeepsCoreText", ClobError(CoreError(CoreError::Api{404, "gone"})),
                    "API error: 404 - gone", R"(Api(Api { status: 404, message: "gone" }))"},
        DisplayCase{"ApiTimeout", ClobError(CoreError(CoreError::Timeout{})), "Request timeout",
                    "Api(Timeout)"},
        DisplayCase{"Crypto", ClobError(ClobError::Crypto{"bad"}), "Crypto error: bad",
                    R"(Crypto("bad"))"},
        DisplayCase{"Signing", ClobError(ClobError::Signing{"signing failed"}),
                    "Signer error: signing failed", R"(Signing("signing failed"))"},
        DisplayCase{"InvalidTickSize", ClobError(ClobError::InvalidTickSize{{"0.5"}}),
                    "invalid tick size: 0.5. Valid values are 0.1, 0.01, 0.001, or 0.0001",
                    R"(InvalidTickSize(ParseTickSizeError("0.5")))"},
        DisplayCase{"FakUnmatched", ClobError(ClobError::FakUnmatched{"m \"q\""}),
                    "FAK order killed unmatched: m \"q\"",
                    R"(FakUnmatched { message: "m \"q\"" })"},
        DisplayCase{"FokUnfilled", ClobError(ClobError::FokUnfilled{"x"}),
                    "FOK order killed unfilled: x", R"(FokUnfilled { message: "x" })"},
        DisplayCase{"BurstCapacity",
                    ClobError(core::BurstCapacityExceeded{61, 60, core::SignerTier::Standard,
                                                          core::SignerBucket::Order}),
                    "batch costs 61 tokens but the Order bucket at tier Standard holds at most "
                    "60; this can never succeed \u2014 split it into batches of 60 or fewer",
                    "BurstCapacityExceeded { cost: 61, capacity: 60, tier: Standard, bucket: "
                    "Order }"},
        DisplayCase{"BurstCapacityCancel",
                    ClobError(core::BurstCapacityExceeded{2000, 1800, core::SignerTier::Elite,
                                                          core::SignerBucket::Cancel}),
                    "batch costs 2000 tokens but the Cancel bucket at tier Elite holds at most "
                    "1800; this can never succeed \u2014 split it into batches of 1800 or fewer",
                    "BurstCapacityExceeded { cost: 2000, capacity: 1800, tier: Elite, bucket: "
                    "Cancel }"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Python layer picks the exception class by words of the display text; a
// signing failure must stay an ApiError.
TEST(ClobErrorText, SigningPrefixHoldsNoClassWord) {
  // An empty message leaves just the fixed prefix, so the check covers the words this error adds
  // by itself.
  const std::string text = ClobError(ClobError::Signing{""}).display();
  // The search is case-sensitive, which is why timeout stands in the list in both spellings.
  for (const char* word : {"Authentication", "Rate limit", "429", "Validation", "timeout",
                           "Timeout", "Network", "connection"})
    EXPECT_EQ(text.find(word), std::string::npos) << word;
}

struct AnswerCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  ClobError::Kind kind;
  std::string display;
};

class ClobErrorFromAnswer : public ::testing::TestWithParam<AnswerCase> {};

// The kind is checked apart from the text because one kind has several texts: validation, rate
// limit, authentication and plain API errors are all Kind::Api.
TEST_P(ClobErrorFromAnswer, Classifies) {
  const ClobError e = clob_error_from_status(GetParam().status, GetParam().body);
  EXPECT_EQ(e.kind(), GetParam().kind);
  EXPECT_EQ(e.display(), GetParam().display);
}

// With status 400 a killed order is recognised from the message, in any letter case, and needs two
// parts: the order type and a reason. "FOK order killed" becomes FokUnfilled, but "fok order
// rejected" stays a validation error. When a message satisfies both types, FAK wins. The message
// is taken from "error" or "message", and a body that is not JSON, such as oops, is used whole.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClobErrorFromAnswer,
    ::testing::Values(
        AnswerCase{"FakCapitalsNoOrdersFound", 400,
                   R"({"error":"FAK ORDER was killed: No Orders Found to match"})",
                   ClobError::Kind::FakUnmatched,
                   "FAK order killed unmatched: FAK ORDER was killed: No Orders Found to match"},
        AnswerCase{"FakNoMatch", 400, R"({"error":"fak order: no match"})",
                   ClobError::Kind::FakUnmatched, "FAK order killed unmatched: fak order: no match"},
        AnswerCase{"FokKilled", 400, R"({"message":"FOK order killed"})",
                   ClobError::Kind::FokUnfilled, "FOK order killed unfilled: FOK order killed"},
        AnswerCase{"FokFullyFilled", 400, R"({"error":"fok order could not be fully filled"})",
                   ClobError::Kind::FokUnfilled,
                   "FOK order killed unfilled: fok order could not be fully filled"},
        AnswerCase{"FokWithoutReasonStaysValidation", 400, R"({"error":"fok order rejected"})",
                   ClobError::Kind::Api, "Validation error: fok order rejected"},
        AnswerCase{"FakWithoutReasonStaysValidation", 400, R"({"error":"fak order rejected"})",
                   ClobError::Kind::Api, "Validation error: fak order rejected"},
        AnswerCase{"FakComesBeforeFok", 400,
                   R"({"error":"fok order killed; fak order no match"})",
                   ClobError::Kind::FakUnmatched,
                   "FAK order killed unmatched: fok order killed; fak order no match"},
        AnswerCase{"RateLimitNeverReclassified", 429, R"({"error":"fak order no match"})",
                   ClobError::Kind::Api, "Rate limit exceeded: fak order no match"},
        AnswerCase{"ServerErrorNeverReclassified", 500, R"({"error":"fak order no match"})",
                   ClobError::Kind::Api, "API error: 500 - fak order no match"},
        AnswerCase{"PlainBadRequest", 400, "oops", ClobError::Kind::Api,
                   "Validation error: oops"},
        AnswerCase{"Forbidden", 403, R"({"message":"no"})", ClobError::Kind::Api,
                   "Authentication failed: no"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::clob
