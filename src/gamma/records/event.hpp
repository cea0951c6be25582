// The catalogue's event record: one event with its texts, flags and figures,
// its markets, its tags and the series it belongs to.
//
//   std::expected<Event, json::Error> e = json::from_body<Event>(body);
//   json::Value v = json::to_value(*e);  // 81 keys, absent values as null
//
// Every value is carried through as sent: dates and times stay texts, and
// several fields whose names suggest numbers (`score`, `elapsed`, `period`,
// `createdBy`, `updatedBy`) are texts too. `id` is the one required member.
// The four lists may be left out and are then empty; null is refused for
// them. In the array form they are also the only members that a short array
// may leave out: an array that ends within them reports the next member,
// `cyom` at position 51, as the first one missing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/market.hpp"
#include "gamma/records/tag.hpp"
#include "json/reader.hpp"

// SeriesInfo only: SeriesData, in the same header, needs Event complete.
#define VELTRANE_GAMMA_EVENT_PENDING
#include "gamma/records/series.hpp"
#undef VELTRANE_GAMMA_EVENT_PENDING

namespace veltrane::gamma {

// Members are named by their keys ("new" is a keyword: new_), in declaration
// order, which is the order of the array form.
struct Event {
  std::string id;
  std::optional<std::string> ticker;
  std::optional<std::string> slug;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> description;
  std::optional<std::string> resolutionSource;
  std::optional<std::string> startDate;
  std::optional<std::string> creationDate;
  std::optional<std::string> endDate;
  std::optional<std::string> image;
  std::optional<std::string> icon;
  std::optional<std::string> startDateIso;
  std::optional<std::string> endDateIso;
  std::optional<bool> active;
  std::optional<bool> closed;
  std::optional<bool> archived;
  std::optional<bool> new_;
  std::optional<bool> featured;
  std::optional<bool> restricted;
  std::optional<double> liquidity;
  std::optional<double> openInterest;
  std::optional<std::string> sortBy;
  std::optional<std::string> category;
  std::optional<std::string> subcategory;
  std::optional<bool> isTemplate;
  std::optional<std::string> templateVariables;
  std::optional<std::string> published_at;
  std::optional<std::string> createdBy;
  std::optional<std::string> updatedBy;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<bool> commentsEnabled;
  std::optional<double> competitive;
  std::optional<double> volume24hr;
  std::optional<double> volume1wk;
  std::optional<double> volume1mo;
  std::optional<double> volume1yr;
  std::optional<std::string> featuredImage;
  std::optional<std::string> disqusThread;
  std::optional<std::string> parentEvent;
  std::optional<bool> enableOrderBook;
  std::optional<double> liquidityAmm;
  std::optional<double> liquidityClob;
  std::optional<bool> negRisk;
  std::optional<std::string> negRiskMarketId;
  std::optional<std::int64_t> negRiskFeeBips;
  std::vector<std::string> subEvents;
  std::vector<Market> markets;
  std::vector<Tag> tags;
  std::vector<SeriesInfo> series;
  std::optional<bool> cyom;
  std::optional<std::string> closedTime;
  std::optional<bool> showAllOutcomes;
  std::optional<bool> showMarketImages;
  std::optional<bool> automaticallyResolved;
  std::optional<bool> enableNegRisk;
  std::optional<bool> automaticallyActive;
  std::optional<std::string> eventDate;
  std::optional<std::string> startTime;
  std::optional<std::int64_t> eventWeek;
  std::optional<std::string> seriesSlug;
  std::optional<std::string> score;
  std::optional<std::string> elapsed;
  std::optional<std::string> period;
  std::optional<bool> live;
  std::optional<bool> ended;
  std::optional<std::string> finishedTimestamp;
  std::optional<std::string> gmpChartMode;
  std::optional<std::int64_t> tweetCount;
  std::optional<std::int64_t> featuredOrder;
  std::optional<bool> estimateValue;
  std::optional<bool> cantEstimate;
  std::optional<double> spreadsMainLine;
  std::optional<double> totalsMainLine;
  std::optional<std::string> carouselMap;
  std::optional<bool> pendingDeployment;
  std::optional<bool> deploying;
  std::optional<std::string> deployingTimestamp;
  std::optional<std::string> scheduleDeploymentTimestamp;
  std::optional<std::string> gameStatus;

  static constexpr std::string_view json_name = "Event";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  // The Python class shows the 30 placed fields, in their places; the other
  // 51 reach Python through to_dict and str only.
  static constexpr auto json_fields() {
    using E = Event;
    constexpr auto D = json::Presence::Defaulted;
    return std::array{
        json::field<&E::id>("id").at(1),
        json::field<&E::ticker>("ticker").at(2),
        json::field<&E::slug>("slug").at(3),
        json::field<&E::title>("title").at(4),
        json::field<&E::subtitle>("subtitle").at(5),
        json::field<&E::description>("description").at(6),
        json::field<&E::resolutionSource>("resolutionSource"),
        json::field<&E::startDate>("startDate").at(7),
        json::field<&E::creationDate>("creationDate"),
        json::field<&E::endDate>("endDate").at(8),
        json::field<&E::image>("image").at(9),
        json::field<&E::icon>("icon").at(10),
        json::field<&E::startDateIso>("startDateIso"),
        json::field<&E::endDateIso>("endDateIso"),
        json::field<&E::active>("active").at(11),
        json::field<&E::closed>("closed").at(12),
        json::field<&E::archived>("archived").at(13),
        json::field<&E::new_>("new"),
        json::field<&E::featured>("featured").at(14),
        json::field<&E::restricted>("restricted").at(15),
        json::field<&E::liquidity>("liquidity").at(16),
        json::field<&E::openInterest>("openInterest").at(17),
        json::field<&E::sortBy>("sortBy"),
        json::field<&E::category>("category").at(28),
        json::field<&E::subcategory>("subcategory"),
        json::field<&E::isTemplate>("isTemplate"),
        json::field<&E::templateVariables>("templateVariables"),
        json::field<&E::published_at>("published_at"),  // the service's one snake_case key
        json::field<&E::createdBy>("createdBy"),
        json::field<&E::updatedBy>("updatedBy"),
        json::field<&E::createdAt>("createdAt").at(26),
        json::field<&E::updatedAt>("updatedAt").at(27),
        json::field<&E::commentsEnabled>("commentsEnabled").at(29),
        json::field<&E::competitive>("competitive").at(30),
        // The volume attributes read their keys and nothing else.
        json::field<&E::volume24hr>("volume24hr").fixed("volume_24hr").at(18),
        json::field<&E::volume1wk>("volume1wk").fixed("volume_1wk").at(19),
        json::field<&E::volume1mo>("volume1mo").fixed("volume_1mo").at(20),
        json::field<&E::volume1yr>("volume1yr"),
        json::field<&E::featuredImage>("featuredImage"),
        json::field<&E::disqusThread>("disqusThread"),
        json::field<&E::parentEvent>("parentEvent"),
        json::field<&E::enableOrderBook>("enableOrderBook"),
        json::field<&E::liquidityAmm>("liquidityAmm"),
        json::field<&E::liquidityClob>("liquidityClob"),
        json::field<&E::negRisk>("negRisk").at(24),
        json::field<&E::negRiskMarketId>("negRiskMarketId").at(25),
        json::field<&E::negRiskFeeBips>("negRiskFeeBips"),
        json::field<&E::subEvents>("subEvents", D),
        json::field<&E::markets>("markets", D).at(21),
        json::field<&E::tags>("tags", D).at(22),
        json::field<&E::series>("series", D).at(23),
        json::field<&E::cyom>("cyom"),
        json::field<&E::closedTime>("closedTime"),
        json::field<&E::showAllOutcomes>("showAllOutcomes"),
        json::field<&E::showMarketImages>("showMarketImages"),
        json::field<&E::automaticallyResolved>("automaticallyResolved"),
        json::field<&E::enableNegRisk>("enableNegRisk"),
        json::field<&E::automaticallyActive>("automaticallyActive"),
        json::field<&E::eventDate>("eventDate"),
        json::field<&E::startTime>("startTime"),
        json::field<&E::eventWeek>("eventWeek"),
        json::field<&E::seriesSlug>("seriesSlug"),
        json::field<&E::score>("score"),
        json::field<&E::elapsed>("elapsed"),
        json::field<&E::period>("period"),
        json::field<&E::live>("live"),
        json::field<&E::ended>("ended"),
        json::field<&E::finishedTimestamp>("finishedTimestamp"),
        json::field<&E::gmpChartMode>("gmpChartMode"),
        json::field<&E::tweetCount>("tweetCount"),
        json::field<&E::featuredOrder>("featuredOrder"),
        json::field<&E::estimateValue>("estimateValue"),
        json::field<&E::cantEstimate>("cantEstimate"),
        json::field<&E::spreadsMainLine>("spreadsMainLine"),
        json::field<&E::totalsMainLine>("totalsMainLine"),
        json::field<&E::carouselMap>("carouselMap"),
        json::field<&E::pendingDeployment>("pendingDeployment"),
        json::field<&E::deploying>("deploying"),
        json::field<&E::deployingTimestamp>("deployingTimestamp"),
        json::field<&E::scheduleDeploymentTimestamp>("scheduleDeploymentTimestamp"),
        json::field<&E::gameStatus>("gameStatus"),
    };
  }
};

}  // namespace veltrane::gamma

// Event is complete: SeriesData, which lists events, may follow.
#include "gamma/records/series.hpp"  // IWYU pragma: export
