// Arbitrary bytes into the JSON reader: as whole answers of a few record
// tables, as any value, and into the decimal, date-time and UTF-8 readers.
// Nothing may crash, leak or trip a sanitizer, whatever reads must write
// back text that reads to the same value, and reading straight into the
// value must agree with reading the record and writing it, and reading
// lists of records with their shapes with reading them step by step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "data/records/activity.hpp"
#include "data/records/builder.hpp"
#include "data/records/holder.hpp"
#include "data/records/leaderboard.hpp"
#include "data/records/live_volume.hpp"
#include "data/records/open_interest.hpp"
#include "data/records/position.hpp"
#include "data/records/trade.hpp"
#include "data/records/value.hpp"
#include "data/v2/page.hpp"
#include "data/v2/records/activity.hpp"
#include "data/v2/records/approval.hpp"
#include "data/v2/records/board.hpp"
#include "data/v2/records/builder_board.hpp"
#include "data/v2/records/combo.hpp"
#include "data/v2/records/market.hpp"
#include "data/v2/records/pnl.hpp"
#include "data/v2/records/portfolio.hpp"
#include "data/v2/records/position.hpp"
#include "data/v2/records/resolution.hpp"
#include "data/v2/records/service_status.hpp"
#include "data/v2/records/trade.hpp"
#include "data/v2/records/user_stats.hpp"
#include "gamma/records/market.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json_test_records.hpp"

namespace json = veltrane::json;
namespace t = veltrane::json::test;
namespace gamma = veltrane::gamma;
namespace data = veltrane::data;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_as(std::string_view body) {
  auto r = json::from_body<T>(body);
  if (r) {
    const std::string text = json::to_compact(json::to_value(*r));
    check(json::utf8_valid(text));
  } else {
    check(r.error().line >= 1);
    check(!r.error().description.empty());
  }
  // Reading the text straight into the value agrees with reading the record
  // and writing it: the same value, or the same error at the same place.
  const std::string text = json::utf8_valid(body) ? std::string(body) : json::utf8_lossy(body);
  auto v = json::value_from_text<T>(text);
  check(v.has_value() == r.has_value());
  if (r)
    check(*v == json::to_value(*r));
  else
    check(v.error().text() == r.error().text());
  // Records matched against the shape of the ones before them read as the
  // step-by-step walk reads them.
  json::Reader plain(text);
  plain.use_shapes(false);
  json::BuildScope scope(text.size());
  plain.set_arena(json::BuildScope::current());
  json::Value pv;
  const bool ok = json::read_as_value<T>(plain, pv) && plain.finish();
  check(ok == v.has_value());
  if (ok)
    check(pv == *v);
  else
    check(plain.error().text() == v.error().text());
}

// A catalogue market that reads writes back to text that reads as the same
// market: every written member has a kind the reader takes for its key.
void market_round_trip(std::string_view body) {
  auto m = json::from_body<gamma::Market>(body);
  if (!m) return;
  const json::Value written = json::to_value(*m);
  auto again = json::from_text<gamma::Market>(json::to_compact(written));
  check(again.has_value());
  check(json::to_value(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  read_as<t::OrderBook>(body);
  read_as<std::vector<t::Comment>>(body);
  read_as<t::Numbers>(body);
  read_as<t::TickSize>(body);
  read_as<t::Spread>(body);
  read_as<gamma::Market>(body);
  read_as<std::vector<gamma::Market>>(body);
  read_as<gamma::Tag>(body);
  read_as<std::vector<data::Trade>>(body);
  read_as<std::vector<data::Activity>>(body);
  read_as<std::vector<data::Position>>(body);
  read_as<std::vector<data::ClosedPosition>>(body);
  read_as<std::vector<data::MarketHolders>>(body);
  read_as<std::vector<data::OpenInterest>>(body);
  read_as<std::vector<data::TraderRanking>>(body);
  read_as<std::vector<data::BuilderRanking>>(body);
  read_as<std::vector<data::BuilderVolume>>(body);
  read_as<std::vector<data::LiveVolume>>(body);
  read_as<data::UserTraded>(body);
  read_as<std::vector<data::UserValue>>(body);
  // Second generation: every answer as the envelope its route reads.
  namespace v2 = data::v2;
  read_as<v2::Page<v2::Trade>>(body);
  read_as<v2::Page<v2::Activity>>(body);
  read_as<v2::Page<v2::Position>>(body);
  read_as<v2::Page<v2::ComboActivity>>(body);
  read_as<v2::Page<v2::ComboPosition>>(body);
  read_as<v2::Page<v2::LeaderboardEntry>>(body);
  read_as<v2::Page<v2::BiggestWinner>>(body);
  read_as<v2::Page<v2::BuilderStanding>>(body);
  read_as<v2::Page<v2::MetaHolder>>(body);
  read_as<v2::Page<v2::PricePoint>>(body);
  read_as<v2::Envelope<std::optional<v2::LeaderboardUserEntry>>>(body);
  read_as<v2::Envelope<std::optional<v2::UserStats>>>(body);
  read_as<v2::Envelope<v2::UserPnlSeries>>(body);
  read_as<v2::Envelope<v2::UserVolume>>(body);
  read_as<v2::Envelope<v2::PortfolioValue>>(body);
  read_as<v2::Envelope<v2::Approvals>>(body);
  read_as<v2::Envelope<v2::LiveVolume>>(body);
  read_as<v2::Envelope<std::vector<v2::BuilderVolumePoint>>>(body);
  read_as<v2::Envelope<std::vector<v2::OpenInterest>>>(body);
  read_as<v2::Envelope<std::vector<v2::Resolution>>>(body);
  read_as<v2::Envelope<v2::ServiceStatus>>(body);
  market_round_trip(body);

  // Any value writes back to text that reads as the same value.
  if (auto v = json::read_value(body)) {
    const std::string text = json::to_compact(*v);
    auto again = json::read_value(text);
    check(again.has_value());
    check(*again == *v);
    check(json::to_compact(*again) == text);
  }

  const std::string lossy = json::utf8_lossy(body);
  check(json::utf8_valid(lossy));
  check(json::utf8_valid(body) == (lossy == body));

  if (auto d = json::Decimal::parse(body)) {
    const std::string text = d->to_string();
    auto again = json::Decimal::parse(text);
    check(again.has_value() && again->to_string() == text && *again == *d);
  }
  if (auto d = json::DateTime::parse(body)) {
    const std::string text = d->to_string();
    auto again = json::DateTime::parse(text);
    check(again.has_value() && *again == *d && again->to_string() == text);
  }
  return 0;
}
