// Reading speed of the JSON record reader: a few MB of wide catalogue-style
// records, read whole many times on one core, beside simdjson's parse of the
// same bytes. Prints MB/s, and the goal line of the one-pass decode (the
// UTF-8 check, then body to values) against simdjson.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json = veltrane::json;

namespace {

// A nested record. Two of them in each Wide make the reader go through a second field table inside
// an array.
struct Token {
  std::string token_id;
  std::string outcome;
  double price = 0;
  bool winner = false;
  static constexpr std::string_view json_name = "Token";
  // Ties each JSON key to a member. std::array deduces one element type, so entries for strings,
  // doubles and bools must all have the same type.
  static constexpr auto json_fields() {
    return std::array{json::field<&Token::token_id>("token_id"), json::field<&Token::outcome>("outcome"),
                      json::field<&Token::price>("price"), json::field<&Token::winner>("winner")};
  }
};

// A record with many members, most of them optional, so that finding the field for a key and
// filling mixed types weigh in the timing.
struct Wide {
  std::string id;
  std::optional<std::string> question;
  std::optional<std::string> conditionId;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> endDate;
  std::optional<std::string> image;
  // This and outcomePrices hold JSON arrays as text inside a string. They stay strings here, but
  // their escaped quotes have to be undone.
  std::optional<std::string> outcomes;
  std::optional<std::string> outcomePrices;
  std::optional<std::string> marketMakerAddress;
  std::optional<double> liquidityNum;
  std::optional<double> volumeNum;
  std::optional<double> volume24hr;
  std::optional<double> bestBid;
  std::optional<double> bestAsk;
  std::optional<double> lastTradePrice;
  std::optional<double> spread;
  std::optional<std::int64_t> commentCount;
  std::optional<std::int64_t> seriesId;
  std::optional<bool> active;
  std::optional<bool> closed;
  std::optional<bool> archived;
  std::optional<bool> restricted;
  std::optional<bool> negRisk;
  std::optional<std::string> groupItemTitle;
  std::optional<std::string> umaBond;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  // The one time stamp read into a date type; endDate, createdAt and updatedAt are kept as plain
  // strings.
  std::optional<json::DateTime> acceptingOrdersTimestamp;
  std::vector<Token> tokens;
  std::vector<std::string> tags;
  static constexpr std::string_view json_name = "Wide";
  // The table that drives reading and writing of the record. A member added above needs an entry
  // here, with its exact JSON key, to take part.
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Wide::id>("id"),
        json::field<&Wide::question>("question"),
        json::field<&Wide::conditionId>("conditionId"),
        json::field<&Wide::slug>("slug"),
        json::field<&Wide::description>("description"),
        json::field<&Wide::endDate>("endDate"),
        json::field<&Wide::image>("image"),
        json::field<&Wide::outcomes>("outcomes"),
        json::field<&Wide::outcomePrices>("outcomePrices"),
        json::field<&Wide::marketMakerAddress>("marketMakerAddress"),
        json::field<&Wide::liquidityNum>("liquidityNum"),
        json::field<&Wide::volumeNum>("volumeNum"),
        json::field<&Wide::volume24hr>("volume24hr"),
        json::field<&Wide::bestBid>("bestBid"),
        json::field<&Wide::bestAsk>("bestAsk"),
        json::field<&Wide::lastTradePrice>("lastTradePrice"),
        json::field<&Wide::spread>("spread"),
        json::field<&Wide::commentCount>("commentCount"),
        json::field<&Wide::seriesId>("seriesId"),
        json::field<&Wide::active>("active"),
        json::field<&Wide::closed>("closed"),
        json::field<&Wide::archived>("archived"),
        json::field<&Wide::restricted>("restricted"),
        json::field<&Wide::negRisk>("negRisk"),
        json::field<&Wide::groupItemTitle>("groupItemTitle"),
        json::field<&Wide::umaBond>("umaBond"),
        json::field<&Wide::createdAt>("createdAt"),
        json::field<&Wide::updatedAt>("updatedAt"),
        json::field<&Wide::acceptingOrdersTimestamp>("acceptingOrdersTimestamp"),
        json::field<&Wide::tokens>("tokens", json::Presence::Defaulted),
        json::field<&Wide::tags>("tags", json::Presence::Defaulted),
    };
  }
};

// Builds an array of records until the text reaches target_bytes, so it can overshoot by up to one
// record and the closing bracket. A target of 0 or 1 gives "[]". The same target gives the same
// bytes on each run, which keeps runs comparable.
std::string make_body(std::size_t target_bytes) {
  std::string s = "[";
  // Must hold one whole record: snprintf cuts longer text short, and a cut record would spoil the
  // JSON.
  char buf[4096];
  for (unsigned i = 0; s.size() < target_bytes; ++i) {
    if (i) s += ',';
    // The record mixes what a reader must handle: escapes, a null, an empty string, whole numbers
    // for double members, a time with an offset, and clobRewards, a key absent from Wide's table.
    // For i = 1 the id is "1", the outcome prices are 0.01 and 0.98, and the bid and ask are 0.01
    // and 0.02. The condition id is a wrapped 32-bit product padded with zeros to 64 hex digits.
    std::snprintf(
        buf, sizeof buf,
        R"({"id":"%u","question":"Will the index close above %u points on the last trading day of the quarter?",)"
        R"("conditionId":"0x%064x","slug":"index-above-%u-points-quarter-end",)"
        R"("description":"This market resolves to \"Yes\" if the official closing value is above %u.\nOtherwise it resolves to \"No\".",)"
        R"("endDate":"2025-03-31T20:00:00Z","image":"https://img.veltrane.invalid/markets/%u.png",)"
        R"("outcomes":"[\"Yes\", \"No\"]","outcomePrices":"[\"0.%02u\", \"0.%02u\"]",)"
        R"("marketMakerAddress":"","liquidityNum":%u.%u,"volumeNum":%u.125,"volume24hr":%u,)"
        R"("bestBid":0.%02u,"bestAsk":0.%02u,"lastTradePrice":0.%02u,"spread":0.01,"commentCount":%u,)"
        R"("seriesId":null,"active":true,"closed":false,"archived":false,"restricted":true,"negRisk":false,)"
        R"("groupItemTitle":"%u points","umaBond":"500","createdAt":"2024-11-02T10:15:%02u.123456Z",)"
        R"("updatedAt":"2025-01-05T08:00:00Z","acceptingOrdersTimestamp":"2024-11-02T10:20:00+01:00",)"
        R"("clobRewards":[{"id":"r%u","rewardsDailyRate":0.5,"startDate":"2024-11-01","endDate":"2500-12-31"}],)"
        R"("tokens":[{"token_id":"%u1234567890123456789012345678901234567890","outcome":"Yes","price":0.%02u,"winner":false},)"
        R"({"token_id":"%u9876543210987654321098765432109876543210","outcome":"No","price":0.%02u,"winner":false}],)"
        R"("tags":["finance","indices"]})",
        i, 4000 + i, i * 2654435761u, 4000 + i, 4000 + i, i, i % 100, 99 - i % 100, i * 7, i % 10,
        i * 13, i % 5000, i % 97, i % 97 + 1, i % 98, i % 50, i % 60, i, i, i % 100, i, 99 - i % 100,
        4000 + i);
    s += buf;
  }
  s += ']';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0, which gives an empty array and no records.
  const std::size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  // Despite its name, this leaves out just the "value" and "write" steps; decode and simdjson
  // still run, because the goal line needs both.
  const bool records_only = argc > 3 && std::string(argv[3]) == "records";
  const std::string body = make_body(bytes);

  // Reads the body once before any timing, since the "records" step uses its result without a
  // test. The records read here are also the input of "write".
  auto check = json::from_body<std::vector<Wide>>(body);
  if (!check) {
    std::fprintf(stderr, "bench body does not read: %s\n", check.error().text().c_str());
    return 1;
  }
  std::size_t records = check->size();

  // Adding each result to a volatile keeps the optimizer from dropping the work that made it.
  volatile std::size_t sink = 0;
  bench::SimdParse simd(body);
  std::vector<bench::Contender> cs;
  // The order matters: the printing below picks the steps by index, 0 to 4, and not by name.
  cs.push_back({"records", [&] {
                  auto r = json::from_body<std::vector<Wide>>(body);
                  sink = sink + r->size();
                }});
  cs.push_back({"decode", [&] {
                  // The check is timed with the pass because simdjson's parse validates UTF-8 as
                  // well.
                  if (!json::utf8_valid(body)) std::abort();
                  auto v = json::value_from_text<std::vector<Wide>>(body);
                  sink = sink + v->as_array().size();
                }});
  cs.push_back({"simdjson", [&] { sink = sink + simd(); }});
  if (!records_only) {
    // Reads the same text with no record type, to set beside the table-driven reading.
    cs.push_back({"value", [&] {
                    auto r = json::read_value(body);
                    sink = sink + r->as_array().size();
                  }});
    cs.push_back({"write", [&] {
                    json::Value v = json::to_value(*check);
                    sink = sink + json::to_compact(v).size();
                  }});
  }
  // Five batches of a fifth of the rounds: 40 rounds make 8 calls per batch, and the third fastest
  // batch counts. Fewer than 5 rounds still make one call per batch.
  bench::race(cs, 5, std::max(1, rounds / 5));
  // Bytes per microsecond equal MB per second: 4,000,000 bytes in 2000 us are 2000 MB/s.
  const auto mb_s = [&](const bench::Contender& c) { return static_cast<double>(body.size()) / c.us; };
  std::printf("json reader: %zu records, %.1f MB body, %d rounds\n", records, body.size() / 1e6, rounds);
  std::printf("  records (table reader, UTF-8 check included): %8.0f MB/s\n", mb_s(cs[0]));
  std::printf("  decode (UTF-8 check + values in one pass):    %8.0f MB/s\n", mb_s(cs[1]));
  std::printf("  simdjson DOM parse:                           %8.0f MB/s\n", mb_s(cs[2]));
  if (!records_only) {
    std::printf("  any value (read_value):                       %8.0f MB/s\n", mb_s(cs[3]));
    // This step reads no text; its time is set against the size of the input body, not of the text
    // it writes.
    std::printf("  records to value + compact text:              %8.0f MB/s of input\n", mb_s(cs[4]));
  }
  bench::goal_line("the decode", cs[1].us, cs[2].us);
  return 0;
}
