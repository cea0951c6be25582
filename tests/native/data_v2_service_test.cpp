// The second-generation service status: the status record, its ingestion
// and serving parts, the serving mechanisms and the lagging cursors. Each
// case reads one answer and shows the compact JSON of what the writer makes
// of it (or one member of it), or the error with its position, through the
// named reader and in one pass.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/v2/records/cursor_lag.hpp"
#include "data/v2/records/service_status.hpp"
#include "data_v2_records_util.hpp"

namespace veltrane::data::v2 {
namespace {

using test_util::Case;
using test_util::case_name;
using test_util::python_class;
using test_util::run;
using test_util::Run;

// Each Case carries the run function to call, the body to give it and the text expected back. The
// two tests below take the same cases, so a new case is checked both ways without further code.
class DataV2ServiceReading : public ::testing::TestWithParam<Case> {};

// The false passed to run selects the named reader. The expected text covers successes and
// failures alike: run returns either the written JSON or a string starting with "error: ", so one
// comparison serves both.
TEST_P(DataV2ServiceReading, ByTheNamedReader) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, false), c.expected) << "body: " << c.body;
}

// The expected text is the same one the named reader must give, so the two ways of reading have to
// agree down to the column of an error.
TEST_P(DataV2ServiceReading, InOnePass) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(c.body, true), c.expected) << "body: " << c.body;
}

// The keys are named arrays rather than literals because they are passed as template arguments to
// run, and C++ does not accept a string literal there. Their static storage is what makes them
// usable in a constant expression.
constexpr char kBlockKey[] = "block";
constexpr char kSourceKey[] = "source";
constexpr char kBlocksBehindKey[] = "blocks_behind";
constexpr char kCursorsKey[] = "cursors";

// ---- CursorLag -------------------------------------------------------------------

constexpr Run kLag = run<read_cursor_lag>;
// With a key given, a successful run yields the JSON of that member alone. The block_largest case
// therefore expects just 9223372036854775807 and not the whole record.
constexpr Run kLagBlock = run<read_cursor_lag, kBlockKey>;
constexpr Run kLagSource = run<read_cursor_lag, kSourceKey>;
constexpr Run kLagList = run<read_cursor_lag_list>;
constexpr Run kLagOptional = run<read_optional_cursor_lag>;

// Input and expected output happen to be the same text, because this input already has its members
// in the order the writer uses and no spaces. They stay two constants so that a case shows which
// role each plays.
const std::string kLagText = R"({"behind_max":12,"block":100,"source":"trades"})";
const std::string kLagWritten = R"({"behind_max":12,"block":100,"source":"trades"})";

// The block is pasted in as raw JSON without quotes, so the caller decides the kind of value; a
// text would have to bring its own quotes.
std::string lag_with_block(std::string_view block) {
  return R"({"behind_max":12,"block":)" + std::string(block) + R"(,"source":"s"})";
}

// Fixes how a cursor record is read: both forms give the same record, unknown members are skipped
// along with their nested content, and all three members are required. The array form takes its
// values in the order behind_max, block, source. A value is checked when it is met and a missing
// member only at the closing brace, which is why {"block":1.5} reports the wrong kind and not the
// absent behind_max.
std::vector<Case> cursor_lag_cases() {
  // Columns count from 1 and point at the last byte read. In {"block":1.5} the value fills columns
  // 10 to 12, so the error is at 12. In {"source":"a","source":"a"} the repeated key ends at
  // column 22 and is refused there, although both values are equal. In [1,2,"s",4] the surplus
  // fourth value stands at column 10.
  return {
      {"object", kLag, kLagText, kLagWritten},
      {"members_in_any_order", kLag, R"({"source":"trades","block":100,"behind_max":12})",
       kLagWritten},
      {"array_form", kLag, R"([12,100,"trades"])", kLagWritten},
      {"negative_numbers", kLag, R"([-1,-2,"s"])", R"({"behind_max":-1,"block":-2,"source":"s"})"},
      {"undeclared_members_skipped", kLag,
       R"({"x":{"y":[1]},"behind_max":12,"block":100,"z":null,"source":"trades"})", kLagWritten},
      {"empty_object", kLag, "{}", "error: missing field `behind_max` at line 1 column 2"},
      {"only_behind_max", kLag, R"({"behind_max":1})",
       "error: missing field `block` at line 1 column 16"},
      {"block_largest", kLagBlock, lag_with_block("9223372036854775807"),
       "9223372036854775807"},
      {"block_above", kLag, R"({"block":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {"block_fraction", kLag, R"({"block":1.5})",
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
      {"block_exponent", kLag, R"({"block":1e3})",
       "error: invalid type: floating point `1000.0`, expected i64 at line 1 column 12"},
      {"block_text", kLag, R"({"block":"1"})",
       "error: invalid type: string \"1\", expected i64 at line 1 column 12"},
      {"block_null", kLag, R"({"block":null})",
       "error: invalid type: null, expected i64 at line 1 column 13"},
      {"source_null", kLag, R"({"source":null})",
       "error: invalid type: null, expected a string at line 1 column 14"},
      {"source_number", kLag, R"({"source":5})",
       "error: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"source_empty", kLagSource, R"({"behind_max":0,"block":0,"source":""})", R"("")"},
      {"source_twice", kLag, R"({"source":"a","source":"a"})",
       "error: duplicate field `source` at line 1 column 22"},
      {"two_values", kLag, "[1,2]",
       "error: invalid length 2, expected struct CursorLag with 3 elements at line 1 column 5"},
      {"four_values", kLag, R"([1,2,"s",4])", "error: trailing characters at line 1 column 10"},
      {"null", kLag, "null",
       "error: invalid type: null, expected struct CursorLag at line 1 column 4"},
      {"list", kLagList, "[" + kLagText + R"(,[3,4,"b"]])",
       "[" + kLagWritten + R"(,{"behind_max":3,"block":4,"source":"b"}])"},
      {"list_empty", kLagList, "[]", "[]"},
      {"list_null", kLagList, "null",
       "error: invalid type: null, expected a sequence at line 1 column 4"},
      {"list_trailing_comma", kLagList, R"([[1,2,"s"],])",
       "error: trailing comma at line 1 column 12"},
      {"optional_null", kLagOptional, " null", "null"},
      {"optional_record", kLagOptional, kLagText, kLagWritten},
      {"optional_cut_off", kLagOptional, "nul",
       "error: EOF while parsing a value at line 1 column 3"},
      {"optional_misspelt", kLagOptional, "nulx", "error: expected ident at line 1 column 4"},
      {"optional_empty_object", kLagOptional, "{}",
       "error: missing field `behind_max` at line 1 column 2"},
  };
}
// The prefix CursorLag becomes part of the test name. It keeps cases apart that have the same name
// in several suites, such as empty_object; inside one suite the names must differ, or GoogleTest
// refuses them.
INSTANTIATE_TEST_SUITE_P(CursorLag, DataV2ServiceReading,
                         ::testing::ValuesIn(cursor_lag_cases()), case_name);

// ---- ServiceStatus ----------------------------------------------------------------

constexpr Run kStatus = run<read_service_status>;
// The parts of the status have readers of their own, so their cases can use short bodies and small
// column numbers instead of a whole status around them.
constexpr Run kIngestion = run<read_ingestion_freshness>;
constexpr Run kIngestionCursors = run<read_ingestion_freshness, kCursorsKey>;
constexpr Run kServing = run<read_serving_freshness>;
constexpr Run kMechanism = run<read_serving_mechanism>;
// Shows blocks_behind alone, to tell that a null in the array form is taken as an absent value and
// written back as null.
constexpr Run kMechanismBlocksBehind = run<read_serving_mechanism, kBlocksBehindKey>;

// The status with its required members only, and what is written of it:
// both lists empty, the six optional fields null.
const std::string kMinimal =
    R"({"age_seconds":5,"computed_at":"2026-01-01T00:00:00Z",)"
    R"("ingestion":{"chain_id":137,"cursors":4,"lagging":[]},"serving":{"mechanisms":[]}})";
// Three status cases expect this one text: optional members left out, optional members sent as
// null, and the array form. After reading, an absent member and a null one can no longer be told
// apart.
const std::string kMinimalWritten =
    R"({"age_seconds":5,"computed_at":"2026-01-01T00:00:00Z",)"
    R"("ingestion":{"chain_id":137,"cursors":4,"lagging":[],"max_synced_block":null,)"
    R"("min_synced_block":null,"most_lagged":null,"network":null},)"
    R"("serving":{"lag_seconds":null,"mechanisms":[],"worst":null}})";

// Mixes the forms on purpose: the first lagging cursor is an object, the second an array with a
// negative block and an empty source, and most_lagged is an array inside an object.
const std::string kIngestionFull =
    R"({"chain_id":137,"cursors":4,"lagging":[{"behind_max":12,"block":100,"source":"trades"},)"
    R"([3,-1,""]],"max_synced_block":200,"min_synced_block":-5,)"
    R"("most_lagged":[12,100,"trades"],"network":"main"})";
// The writer puts out objects only, so [3,-1,""] comes back with its keys, as does the array given
// for most_lagged. A change to kIngestionFull has to be repeated here by hand.
const std::string kIngestionFullWritten =
    R"({"chain_id":137,"cursors":4,"lagging":[{"behind_max":12,"block":100,"source":"trades"},)"
    R"({"behind_max":3,"block":-1,"source":""}],"max_synced_block":200,"min_synced_block":-5,)"
    R"("most_lagged":{"behind_max":12,"block":100,"source":"trades"},"network":"main"})";
// The second mechanism is in array form, where the optional blocks_behind cannot be left out and
// needs a null to hold its place.
const std::string kServingFull =
    R"({"lag_seconds":-7,"mechanisms":[{"age_seconds":1,"blocks_behind":2,"name":"cache"},)"
    R"([3,null,"db"]],"worst":"db"})";
const std::string kServingFullWritten =
    R"({"lag_seconds":-7,"mechanisms":[{"age_seconds":1,"blocks_behind":2,"name":"cache"},)"
    R"({"age_seconds":3,"blocks_behind":null,"name":"db"}],"worst":"db"})";

// Both parts are pasted in unchecked, so a case can pass null or a broken record. The text before
// the ingestion value is 66 bytes long, which is the base for the columns expected below; changing
// the age or the time given here would shift them.
std::string status(std::string_view ingestion, std::string_view serving) {
  return R"({"age_seconds":5,"computed_at":"2026-01-01T00:00:00Z","ingestion":)" +
         std::string(ingestion) + R"(,"serving":)" + std::string(serving) + "}";
}

// Covers the whole tree, and above all that a failure in a nested record is reported with its
// position in the complete answer, not counted from the start of the part.
std::vector<Case> service_status_cases() {
  // Names each of the optional members and sets it to null, in contrast to kMinimal, which leaves
  // them out.
  const std::string optional_null = status(
      R"({"chain_id":137,"cursors":4,"lagging":[],"max_synced_block":null,)"
      R"("min_synced_block":null,"most_lagged":null,"network":null})",
      R"({"lag_seconds":null,"mechanisms":[],"worst":null})");
  // For ingestion_null the 66 bytes of the frame and the four of null give column 70. For
  // second_mechanism_lacks_name the serving value begins after 116 bytes, and the brace closing
  // the second mechanism is its 61st byte, hence column 177. The name is missed only at that
  // brace.
  return {
      {"required_members_only", kStatus, kMinimal, kMinimalWritten},
      {"optional_members_null", kStatus, optional_null, kMinimalWritten},
      {"every_member", kStatus, status(kIngestionFull, kServingFull),
       status(kIngestionFullWritten, kServingFullWritten)},
      // Nested records in either form, whatever the form of their parent.
      {"array_form_with_nested_forms_mixed", kStatus,
       R"([5,"2026-01-01T00:00:00Z",[137,4,[],null,null,null,null],{"mechanisms":[]}])",
       kMinimalWritten},
      {"empty_object", kStatus, "{}", "error: missing field `age_seconds` at line 1 column 2"},
      {"ingestion_null", kStatus, status("null", R"({"mechanisms":[]})"),
       "error: invalid type: null, expected struct IngestionFreshness at line 1 column 70"},
      {"serving_null", kStatus,
       status(R"({"chain_id":1,"cursors":1,"lagging":[]})", "null"),
       "error: invalid type: null, expected struct ServingFreshness at line 1 column 120"},
      {"age_seconds_text", kStatus, R"({"age_seconds":"5"})",
       "error: invalid type: string \"5\", expected i64 at line 1 column 18"},
      {"computed_at_null", kStatus, R"({"computed_at":null})",
       "error: invalid type: null, expected a string at line 1 column 19"},
      {"five_values", kStatus,
       R"([5,"t",[137,4,[],null,null,null,null],{"mechanisms":[]},0])",
       "error: trailing characters at line 1 column 57"},
      {"three_values", kStatus, R"([5,"t",[137,4,[],null,null,null,null]])",
       "error: invalid length 3, expected struct ServiceStatus with 4 elements at line 1 "
       "column 38"},
      // An error deep in the tree is the error of the whole answer.
      {"second_mechanism_lacks_name", kStatus,
       status(R"({"chain_id":1,"cursors":1,"lagging":[]})",
              R"({"mechanisms":[{"age_seconds":1,"name":"a"},{"age_seconds":2}]})"),
       "error: missing field `name` at line 1 column 177"},
      {"string", kStatus, R"("ok")",
       "error: invalid type: string \"ok\", expected struct ServiceStatus at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(ServiceStatus, DataV2ServiceReading,
                         ::testing::ValuesIn(service_status_cases()), case_name);

// Only chain_id, cursors and lagging are required, and the first one absent in that order is the
// one reported. An optional member may be null or left out, but once it has a value, that value
// must be complete: {} for most_lagged fails like an empty cursor record.
std::vector<Case> ingestion_cases() {
  // cursors is unsigned and the other numbers are signed: -1 is an integer outside u64 and so an
  // invalid value, whereas 1.0 for chain_id is an invalid type. A null counts as a first
  // appearance, so the second network key fails at column 25. The array form needs all seven
  // places filled, even those of optional members.
  return {
      {"every_member", kIngestion, kIngestionFull, kIngestionFullWritten},
      {"empty_object", kIngestion, "{}", "error: missing field `chain_id` at line 1 column 2"},
      {"lacking_cursors_and_lagging", kIngestion, R"({"chain_id":1})",
       "error: missing field `cursors` at line 1 column 14"},
      // An absent list is missing, never empty.
      {"lacking_lagging", kIngestion, R"({"chain_id":1,"cursors":1})",
       "error: missing field `lagging` at line 1 column 26"},
      {"optional_keys_never_named", kIngestion,
       R"({"max_synced_block":1,"min_synced_block":1,"most_lagged":null,"network":"n"})",
       "error: missing field `chain_id` at line 1 column 76"},
      {"lagging_null", kIngestion, R"({"lagging":null})",
       "error: invalid type: null, expected a sequence at line 1 column 15"},
      {"lagging_element_null", kIngestion, R"({"lagging":[null]})",
       "error: invalid type: null, expected struct CursorLag at line 1 column 16"},
      {"most_lagged_empty_object", kIngestion, R"({"most_lagged":{}})",
       "error: missing field `behind_max` at line 1 column 17"},
      {"most_lagged_number", kIngestion, R"({"most_lagged":1})",
       "error: invalid type: integer `1`, expected struct CursorLag at line 1 column 16"},
      {"cursors_negative", kIngestion, R"({"cursors":-1})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {"cursors_largest", kIngestionCursors,
       R"({"chain_id":1,"cursors":18446744073709551615,"lagging":[]})",
       "18446744073709551615"},
      {"chain_id_whole_float", kIngestion, R"({"chain_id":1.0})",
       "error: invalid type: floating point `1.0`, expected i64 at line 1 column 15"},
      {"chain_id_text", kIngestion, R"({"chain_id":"137"})",
       "error: invalid type: string \"137\", expected i64 at line 1 column 17"},
      {"max_synced_block_above", kIngestion, R"({"max_synced_block":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {"network_number", kIngestion, R"({"network":1})",
       "error: invalid type: integer `1`, expected a string at line 1 column 12"},
      {"network_twice_first_null", kIngestion, R"({"network":null,"network":"main"})",
       "error: duplicate field `network` at line 1 column 25"},
      {"key_in_other_case_is_undeclared", kIngestion,
       R"({"Chain_id":1,"cursors":1,"lagging":[]})",
       "error: missing field `chain_id` at line 1 column 39"},
      {"six_values", kIngestion, "[1,1,[],null,null,null]",
       "error: invalid length 6, expected struct IngestionFreshness with 7 elements at line 1 "
       "column 23"},
  };
}
INSTANTIATE_TEST_SUITE_P(IngestionFreshness, DataV2ServiceReading,
                         ::testing::ValuesIn(ingestion_cases()), case_name);

// Covers the serving part and, in the mechanism_ cases, the record inside its list. A serving
// record requires only mechanisms; a mechanism requires age_seconds and name.
std::vector<Case> serving_cases() {
  // {"age_seconds":1} lacks two members, but the error names name, because blocks_behind may be
  // absent. In array form that freedom is gone: [1] fails with length 1, while [1,null,"n"] is
  // read.
  return {
      {"every_member", kServing, kServingFull, kServingFullWritten},
      {"empty_object", kServing, "{}", "error: missing field `mechanisms` at line 1 column 2"},
      {"only_the_optional_keys", kServing, R"({"lag_seconds":1,"worst":"w"})",
       "error: missing field `mechanisms` at line 1 column 29"},
      {"mechanisms_null", kServing, R"({"mechanisms":null})",
       "error: invalid type: null, expected a sequence at line 1 column 18"},
      {"lag_seconds_fraction", kServing, R"({"lag_seconds":0.5})",
       "error: invalid type: floating point `0.5`, expected i64 at line 1 column 18"},
      {"worst_twice", kServing, R"({"worst":"a","worst":"a"})",
       "error: duplicate field `worst` at line 1 column 20"},
      {"two_values", kServing, "[null,[]]",
       "error: invalid length 2, expected struct ServingFreshness with 3 elements at line 1 "
       "column 9"},
      {"mechanism_empty_object", kMechanism, "{}",
       "error: missing field `age_seconds` at line 1 column 2"},
      {"mechanism_only_name", kMechanism, R"({"name":"n"})",
       "error: missing field `age_seconds` at line 1 column 12"},
      {"mechanism_only_age", kMechanism, R"({"age_seconds":1})",
       "error: missing field `name` at line 1 column 17"},
      {"mechanism_blocks_behind_null_in_array_form", kMechanismBlocksBehind,
       R"([1,null,"n"])", "null"},
      {"mechanism_blocks_behind_absent", kMechanism, R"({"age_seconds":1,"name":""})",
       R"({"age_seconds":1,"blocks_behind":null,"name":""})"},
      {"mechanism_one_value", kMechanism, "[1]",
       "error: invalid length 1, expected struct ServingMechanism with 3 elements at line 1 "
       "column 3"},
      {"mechanism_name_null", kMechanism, R"({"name":null})",
       "error: invalid type: null, expected a string at line 1 column 12"},
      {"mechanism_null", kMechanism, "null",
       "error: invalid type: null, expected struct ServingMechanism at line 1 column 4"},
  };
}
INSTANTIATE_TEST_SUITE_P(ServingFreshness, DataV2ServiceReading,
                         ::testing::ValuesIn(serving_cases()), case_name);

// ---- Readers and classes ---------------------------------------------------------

TEST(DataV2ServiceReader, FieldsHoldTheReadValues) {
  // Uses the two full parts, so each optional member has a value in the record except the
  // blocks_behind of the second mechanism.
  const std::string body = status(kIngestionFull, kServingFull);
  json::Reader r(body);
  auto s = read_service_status(r);
  // An ASSERT, not an EXPECT: the lines below reach into the record, which does not exist if the
  // reading failed.
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->age_seconds, 5);
  EXPECT_EQ(s->computed_at, "2026-01-01T00:00:00Z");
  const IngestionFreshness& in = s->ingestion;
  EXPECT_EQ(in.chain_id, 137);
  EXPECT_EQ(in.cursors, 4u);
  // The size has to be settled first, since indexing a shorter vector in the next lines would be
  // undefined behaviour.
  ASSERT_EQ(in.lagging.size(), 2u);
  // This cursor came from the array [3,-1,""], so the check also shows that the values landed in
  // the right fields by position.
  EXPECT_EQ(in.lagging[1].block, -1);
  EXPECT_EQ(in.lagging[1].source, "");
  EXPECT_EQ(in.max_synced_block, 200);
  EXPECT_EQ(in.min_synced_block, -5);
  // Stops the test when the optional is empty, as the next line dereferences it.
  ASSERT_TRUE(in.most_lagged.has_value());
  EXPECT_EQ(in.most_lagged->source, "trades");
  EXPECT_EQ(in.network, "main");
  const ServingFreshness& out = s->serving;
  EXPECT_EQ(out.lag_seconds, -7);
  ASSERT_EQ(out.mechanisms.size(), 2u);
  // Comparing an optional with a plain number is false when the optional is empty, so this one
  // line checks both presence and value.
  EXPECT_EQ(out.mechanisms[0].blocks_behind, 2);
  EXPECT_FALSE(out.mechanisms[1].blocks_behind.has_value());
  EXPECT_EQ(out.mechanisms[1].name, "db");
  EXPECT_EQ(out.worst, "db");
  // The reader must stand just behind the closing brace, with the whole body consumed.
  EXPECT_EQ(r.offset(), body.size());
}

TEST(DataV2ServiceNesting, EachLevelOfTheTreeTakesOne) {
  using test_util::read_with_levels_taken;
  // status, ingestion, lagging, one cursor: four levels.
  const std::string body =
      status(R"({"chain_id":1,"cursors":1,"lagging":[[1,2,"s"]]})", R"({"mechanisms":[]})");
  // 127 of the 128 levels can be used. With 123 taken beforehand, the four levels of this body
  // reach exactly 127. The serving part goes less deep and starts after the ingestion levels have
  // been given back.
  EXPECT_EQ(read_with_levels_taken<read_service_status>(123, body), "read");
  // One level more and the innermost record finds none left. Column 104 is its opening bracket: 66
  // bytes of frame, then the 38th byte of the ingestion value.
  EXPECT_EQ(read_with_levels_taken<read_service_status>(124, body),
            "error: recursion limit exceeded at line 1 column 104");
}

// The ingestion part reaches Python as a dict; "most_lagged" is always
// there, null when there is none.
TEST(DataV2ServiceWriting, MostLaggedIsWrittenNullWhenAbsent) {
  // Nothing but chain_id is set, so the text expected below also fixes the defaults: a zero count,
  // an empty list and empty optionals.
  IngestionFreshness in;
  in.chain_id = -1;
  EXPECT_EQ(json::to_compact(json::to_value(in)),
            R"({"chain_id":-1,"cursors":0,"lagging":[],"max_synced_block":null,)"
            R"("min_synced_block":null,"most_lagged":null,"network":null})");
  // The values are given by position, in the order behind_max, block, source.
  in.most_lagged = CursorLag{-3, 9, "x"};
  // The result of find is dereferenced without a check, which relies on the writer putting the key
  // there in each case.
  EXPECT_EQ(json::to_compact(*json::to_value(in).find("most_lagged")),
            R"({"behind_max":-3,"block":9,"source":"x"})");
}

// The first entry is the name of the class and the rest are its keys in order. Renaming, adding or
// moving a member of the status changes what Python sees and has to be followed here.
TEST(DataV2ServiceClasses, ShowEveryKeyUnderItsName) {
  EXPECT_EQ(python_class<ServiceStatus>(),
            (std::vector<std::string>{"ServiceStatus", "age_seconds", "computed_at", "ingestion",
                                      "serving"}));
}

}  // namespace
}  // namespace veltrane::data::v2
