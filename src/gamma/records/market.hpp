// The catalogue's market record: one typed field for each of the 143 members
// of the service's market object, held as sent and converted only to the
// field's kind (dates, "volume", "outcomes", "clobTokenIds" and the other
// texts stay texts; "volumeNum" and the figures are floats).
//
//   auto market = json::from_body<gamma::Market>(body);            // one market
//   auto list = json::from_body<std::vector<gamma::Market>>(body);  // a list
//   json::Value value = json::to_value(*market);  // all 143 keys, absent as null
//   // or straight from the text, as the clients read answers:
//   auto values = json::value_from_text<std::vector<gamma::Market>>(text);
//
// A market is read from its object form or from an array of the 143 values in
// declaration order, where only the two lists may be left off the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/tag.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::gamma {

// One outcome token of a market; it reaches Python as a dict inside
// Market.tokens (the class is registered but never instantiated).
struct MarketToken {
  // Required, like outcome: neither is optional or Defaulted, so a token object without one of
  // them fails to read. A missing price or winner only leaves that member absent.
  std::string tokenId;
  std::string outcome;
  std::optional<std::string> price;  // text, never parsed as a number
  // Three states: true, false and absent. `if (token.winner)` asks whether a value was sent, so a
  // sent false passes it; `token.winner.value_or(false)` asks for the value itself.
  std::optional<bool> winner;

  static constexpr std::string_view json_name = "MarketToken";
  // Designated initializers must follow the declaration order of RecordOptions, so naming has to
  // stay ahead of skipped_number_eof or the record stops compiling.
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  // The order here fixes the places of the array form. No entry is Defaulted, so an array must
  // fill all four places even where an object could drop the key: a token without a price is
  // ["7","Yes",null,true], not ["7","Yes",true].
  static constexpr auto json_fields() {
    return std::array{
        json::field<&MarketToken::tokenId>("tokenId"),
        json::field<&MarketToken::outcome>("outcome"),
        json::field<&MarketToken::price>("price"),
        json::field<&MarketToken::winner>("winner"),
    };
  }
};

// Members are named by their keys ("new" is a keyword: new_), in declaration
// order, which is the order of the array form and of the missing-field check.
struct Market {
  // One of the four required texts, with conditionId, question and marketMakerAddress. Making one
  // of them optional would let a market without it through, and making an optional text plain
  // would refuse each market that lacks it or sends null.
  std::string id;
  std::string conditionId;
  // The Python attribute question_id would be looked up as "questionId", which differs from this
  // key in its last letter, so the entry below names the attribute with .fixed. It is third in the
  // array form but tenth among the Python attributes.
  std::optional<std::string> questionID;
  std::optional<std::string> slug;
  // Defaulted lists: absent (or left off the end of the array form) is empty;
  // null is refused.
  std::vector<MarketToken> tokens;
  // Free-form object as sent; null is absent. Written back sorted by key.
  std::optional<json::Value> rewards;
  // A text with its own key, separate from the float orderMinSize further down. Nothing here keeps
  // the two in step, so code that needs a number has to pick one and handle its absence.
  std::optional<std::string> minimumOrderSize;
  std::optional<std::string> minimumTickSize;
  std::optional<std::string> description;
  std::optional<std::string> category;
  // The dates are unchecked texts. Comparing two of them as strings gives time order only if both
  // use the same ISO layout and the same zone.
  std::optional<std::string> endDateIso;
  std::optional<std::string> startDateIso;
  std::string question;
  std::optional<std::string> minIncentiveSize;
  std::optional<std::string> maxIncentiveSpread;
  // The key itself is snake case, unlike its neighbours. The lookup for submitted_by would try
  // "submittedBy" first, so the entry is fixed to the key as it is spelled.
  std::optional<std::string> submitted_by;
  // Figures: integers in the answer are taken as floats.
  std::optional<double> volume24hr;
  // The period figures are read one by one and are not checked against each other: a week's volume
  // below the day's would be stored as sent.
  std::optional<double> volume1wk;
  std::optional<double> volume1mo;
  std::optional<double> volume1yr;
  // Kept as text beside the float liquidityNum, which comes from a key of its own. Either can be
  // absent while the other is set.
  std::optional<std::string> liquidity;
  std::vector<Tag> tags;
  // Absent and false are different answers here and are written back differently, as null and
  // false. Folding them together with value_or(false) before writing would change the record.
  std::optional<bool> negRisk;
  std::optional<std::string> negRiskMarketId;
  std::optional<std::string> negRiskRequestId;
  // Signed here but unsigned in CountResponse. Comparing the two directly converts this one to
  // unsigned, so -1 would turn into 18446744073709551615; std::cmp_less and its kin compare the
  // real values.
  std::optional<std::int64_t> commentCount;
  std::optional<std::string> twitterCardImage;
  std::optional<std::string> resolutionSource;
  std::optional<std::string> ammType;
  std::optional<std::string> sponsorName;
  std::optional<std::string> sponsorImage;
  std::optional<std::string> xAxisValue;
  std::optional<std::string> yAxisValue;
  // The member keeps the key's spelling, while Python shows denomination_token. That name would be
  // looked up as "denominationToken" and miss the key, hence the .fixed on its entry; changing the
  // key string to match the attribute would lose the value.
  std::optional<std::string> denomationToken;
  std::optional<std::string> fee;
  std::optional<std::string> image;
  std::optional<std::string> icon;
  std::optional<std::string> lowerBound;
  std::optional<std::string> upperBound;
  // One text even when it spells out a list: a value of ["Yes","No"] is held as a string of 12
  // characters. A caller that wants the entries has to parse it a second time, and the same goes
  // for outcomePrices.
  std::optional<std::string> outcomes;
  std::optional<std::string> outcomePrices;
  // The text keeps the digits as they came, so "12.50" is written back as "12.50", while a
  // volumeNum of 12.50 becomes the double 12.5. Neither member is derived from the other.
  std::optional<std::string> volume;
  // active, closed and archived are independent: no rule here stops a market from being active and
  // closed at once, so a filter has to test each flag it cares about.
  std::optional<bool> active;
  std::optional<std::string> marketType;
  std::optional<std::string> formatType;
  std::optional<std::string> lowerBoundDate;
  std::optional<std::string> upperBoundDate;
  std::optional<bool> closed;
  // The last required member, 49th in the array form. An object that has all the other keys but
  // lacks this one still fails the missing-field check.
  std::string marketMakerAddress;
  // An integer here, whereas SeriesInfo holds createdBy and updatedBy as texts, so the values
  // cannot be passed between the two records without a conversion.
  std::optional<std::int64_t> createdBy;
  std::optional<std::int64_t> updatedBy;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::string> closedTime;
  std::optional<bool> wideFormat;
  // Its key is "new", not "new_". It has no .at() place, so Python finds it under "new" in to_dict
  // rather than as an attribute.
  std::optional<bool> new_;
  std::optional<std::string> mailchimpTag;
  std::optional<bool> featured;
  std::optional<bool> archived;
  std::optional<std::string> resolvedBy;
  std::optional<bool> restricted;
  std::optional<std::int64_t> marketGroup;
  std::optional<std::string> groupItemTitle;
  std::optional<std::string> groupItemThreshold;
  std::optional<std::string> umaEndDate;
  std::optional<std::string> umaResolutionStatus;
  std::optional<std::string> umaEndDateIso;
  // Differs from umaResolutionStatus by two letters and has the same type, so swapping the two in
  // json_fields would compile and silently exchange their values.
  std::optional<std::string> umaResolutionStatuses;
  std::optional<bool> enableOrderBook;
  // A double holds most decimal steps inexactly, so steps should be counted by rounding, not
  // truncating: 0.3 / 0.1 gives 2.9999999999999996, which truncates to 2 instead of 3.
  std::optional<double> orderPriceMinTickSize;
  std::optional<double> orderMinSize;
  std::optional<std::int64_t> curationOrder;
  // Unlike the text volume, this can be compared as a number, but an empty optional orders below
  // every value: `market.volumeNum < 100.0` is true for a market that sent no figure at all.
  std::optional<double> volumeNum;
  std::optional<double> liquidityNum;
  std::optional<bool> hasReviewedDates;
  std::optional<bool> readyForCron;
  std::optional<bool> commentsEnabled;
  std::optional<std::string> gameStartTime;
  std::optional<std::int64_t> secondsDelay;
  // A single text, like outcomes, and not matched against tokens: this can be set while the tokens
  // list is empty, or the other way round.
  std::optional<std::string> clobTokenIds;
  std::optional<std::string> disqusThread;
  std::optional<std::string> shortOutcomes;
  std::optional<std::string> teamAid;
  std::optional<std::string> teamBid;
  std::optional<std::string> umaBond;
  std::optional<std::string> umaReward;
  std::optional<bool> fpmmLive;
  // The Amm and Clob figures are read from their own keys. Nothing adds them up, so a day's total
  // that differs from volume24hrAmm plus volume24hrClob is kept without complaint.
  std::optional<double> volume24hrAmm;
  std::optional<double> volume1wkAmm;
  std::optional<double> volume1moAmm;
  std::optional<double> volume1yrAmm;
  std::optional<double> volume24hrClob;
  std::optional<double> volume1wkClob;
  std::optional<double> volume1moClob;
  std::optional<double> volume1yrClob;
  std::optional<double> volumeAmm;
  std::optional<double> volumeClob;
  std::optional<double> liquidityAmm;
  std::optional<double> liquidityClob;
  // A whole number, while the older-looking `fee` member above is a text under another key;
  // neither is converted into the other.
  std::optional<std::int64_t> makerBaseFee;
  std::optional<std::int64_t> takerBaseFee;
  std::optional<std::int64_t> customLiveness;
  std::optional<bool> acceptingOrders;
  std::optional<bool> notificationsEnabled;
  std::optional<std::int64_t> score;
  std::optional<std::string> creator;
  std::optional<bool> ready;
  std::optional<bool> funded;
  std::optional<std::string> pastSlugs;
  std::optional<std::string> readyTimestamp;
  std::optional<std::string> fundedTimestamp;
  std::optional<std::string> acceptingOrdersTimestamp;
  // A float here and in Event, but a text in SeriesInfo and SeriesData, so generic code over these
  // records cannot assume one type for the key.
  std::optional<double> competitive;
  std::optional<double> rewardsMinSize;
  std::optional<double> rewardsMaxSpread;
  // Stored as sent, not computed: with bestBid 0.48 and bestAsk 0.52, a sent spread of 0.03 stays
  // 0.03. Changing either price in code leaves this member as it was.
  std::optional<double> spread;
  std::optional<bool> automaticallyResolved;
  std::optional<bool> automaticallyActive;
  // A sent 0.0 means no change, while an absent value means no figure was given. Of the five
  // change members, the day and the week have Python attributes; the hour, month and year are
  // reached through to_dict.
  std::optional<double> oneDayPriceChange;
  std::optional<double> oneHourPriceChange;
  std::optional<double> oneWeekPriceChange;
  std::optional<double> oneMonthPriceChange;
  std::optional<double> oneYearPriceChange;
  std::optional<double> lastTradePrice;
  // Test for a value before comparing: an absent bid counts as less than any price, so
  // `market.bestBid < 0.5` also holds when there is no bid.
  std::optional<double> bestBid;
  std::optional<double> bestAsk;
  std::optional<bool> clearBookOnStart;
  std::optional<std::string> chartColor;
  std::optional<std::string> seriesColor;
  std::optional<bool> showGmpSeries;
  std::optional<bool> showGmpOutcome;
  std::optional<bool> manualActivation;
  std::optional<bool> negRiskOther;
  std::optional<std::string> gameId;
  std::optional<std::string> groupItemRange;
  std::optional<std::string> sportsMarketType;
  std::optional<double> line;
  std::optional<bool> pendingDeployment;
  std::optional<bool> deploying;
  std::optional<std::string> deployingTimestamp;
  std::optional<std::string> scheduleDeploymentTimestamp;
  std::optional<bool> rfqEnabled;
  // The 143rd and last place of the array form. It is not Defaulted, so an array must reach it,
  // with null if there is no value. Another entry added after it without Defaulted would make
  // today's 143-value arrays too short.
  std::optional<std::string> eventStartTime;

  static constexpr std::string_view json_name = "Market";
  // SnakeCase shapes the Python attribute names, not the JSON keys: condition_id is looked up as
  // "conditionId", and the written record keeps "conditionId".
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  // The Python class has the 45 placed attributes, in the order of .at();
  // the other 98 keys reach Python through to_dict and str. Fixed keys are
  // those the camelCase rule cannot reach ("questionID", "denomationToken")
  // or that it would reach only as a second try.
  static constexpr auto json_fields() {
    // Two orders meet here. The position of an entry is its place in the array form, while .at()
    // is its place among the Python attributes: slug is fourth in the array but .at(3). Moving a
    // line therefore changes how arrays are read, even if each .at() stays. The length is deduced
    // from the entries, so a member without an entry compiles but is neither read nor written, and
    // a new .at() number must not repeat one of 1 to 45.
    return std::array{
        json::field<&Market::id>("id").at(1),
        json::field<&Market::conditionId>("conditionId").at(2),
        json::field<&Market::questionID>("questionID").fixed("question_id").at(10),
        json::field<&Market::slug>("slug").at(3),
        json::field<&Market::tokens>("tokens", json::Presence::Defaulted).at(11),
        json::field<&Market::rewards, json::read_optional_map>("rewards"),
        json::field<&Market::minimumOrderSize>("minimumOrderSize"),
        json::field<&Market::minimumTickSize>("minimumTickSize"),
        json::field<&Market::description>("description").at(5),
        json::field<&Market::category>("category").at(6),
        json::field<&Market::endDateIso>("endDateIso").at(18),
        json::field<&Market::startDateIso>("startDateIso").at(19),
        json::field<&Market::question>("question").at(4),
        json::field<&Market::minIncentiveSize>("minIncentiveSize"),
        json::field<&Market::maxIncentiveSpread>("maxIncentiveSpread"),
        json::field<&Market::submitted_by>("submitted_by").fixed("submitted_by").at(24),
        json::field<&Market::volume24hr>("volume24hr").fixed("volume_24hr").at(20),
        json::field<&Market::volume1wk>("volume1wk").fixed("volume_1wk").at(21),
        json::field<&Market::volume1mo>("volume1mo").fixed("volume_1mo").at(22),
        json::field<&Market::volume1yr>("volume1yr").fixed("volume_1yr").at(23),
        json::field<&Market::liquidity>("liquidity").at(15),
        json::field<&Market::tags>("tags", json::Presence::Defaulted).at(12),
        json::field<&Market::negRisk>("negRisk").at(13),
        json::field<&Market::negRiskMarketId>("negRiskMarketId"),
        json::field<&Market::negRiskRequestId>("negRiskRequestId"),
        json::field<&Market::commentCount>("commentCount").at(43),
        json::field<&Market::twitterCardImage>("twitterCardImage"),
        json::field<&Market::resolutionSource>("resolutionSource"),
        json::field<&Market::ammType>("ammType"),
        json::field<&Market::sponsorName>("sponsorName"),
        json::field<&Market::sponsorImage>("sponsorImage"),
        json::field<&Market::xAxisValue>("xAxisValue"),
        json::field<&Market::yAxisValue>("yAxisValue"),
        json::field<&Market::denomationToken>("denomationToken").fixed("denomination_token").at(25),
        json::field<&Market::fee>("fee"),
        json::field<&Market::image>("image").at(26),
        json::field<&Market::icon>("icon").at(27),
        json::field<&Market::lowerBound>("lowerBound"),
        json::field<&Market::upperBound>("upperBound"),
        json::field<&Market::outcomes>("outcomes").at(28),
        json::field<&Market::outcomePrices>("outcomePrices").at(29),
        json::field<&Market::volume>("volume").at(14),
        json::field<&Market::active>("active").at(7),
        json::field<&Market::marketType>("marketType"),
        json::field<&Market::formatType>("formatType"),
        json::field<&Market::lowerBoundDate>("lowerBoundDate"),
        json::field<&Market::upperBoundDate>("upperBoundDate"),
        json::field<&Market::closed>("closed").at(8),
        json::field<&Market::marketMakerAddress>("marketMakerAddress").at(39),
        json::field<&Market::createdBy>("createdBy"),
        json::field<&Market::updatedBy>("updatedBy"),
        json::field<&Market::createdAt>("createdAt").at(36),
        json::field<&Market::updatedAt>("updatedAt").at(37),
        json::field<&Market::closedTime>("closedTime").at(38),
        json::field<&Market::wideFormat>("wideFormat"),
        json::field<&Market::new_>("new"),
        json::field<&Market::mailchimpTag>("mailchimpTag"),
        json::field<&Market::featured>("featured").at(44),
        json::field<&Market::archived>("archived").at(9),
        json::field<&Market::resolvedBy>("resolvedBy"),
        json::field<&Market::restricted>("restricted").at(45),
        json::field<&Market::marketGroup>("marketGroup"),
        json::field<&Market::groupItemTitle>("groupItemTitle"),
        json::field<&Market::groupItemThreshold>("groupItemThreshold"),
        json::field<&Market::umaEndDate>("umaEndDate"),
        json::field<&Market::umaResolutionStatus>("umaResolutionStatus"),
        json::field<&Market::umaEndDateIso>("umaEndDateIso"),
        json::field<&Market::umaResolutionStatuses>("umaResolutionStatuses"),
        json::field<&Market::enableOrderBook>("enableOrderBook").at(41),
        json::field<&Market::orderPriceMinTickSize>("orderPriceMinTickSize"),
        json::field<&Market::orderMinSize>("orderMinSize"),
        json::field<&Market::curationOrder>("curationOrder"),
        json::field<&Market::volumeNum>("volumeNum").at(16),
        json::field<&Market::liquidityNum>("liquidityNum").at(17),
        json::field<&Market::hasReviewedDates>("hasReviewedDates"),
        json::field<&Market::readyForCron>("readyForCron"),
        json::field<&Market::commentsEnabled>("commentsEnabled"),
        json::field<&Market::gameStartTime>("gameStartTime"),
        json::field<&Market::secondsDelay>("secondsDelay"),
        json::field<&Market::clobTokenIds>("clobTokenIds").at(40),
        json::field<&Market::disqusThread>("disqusThread"),
        json::field<&Market::shortOutcomes>("shortOutcomes"),
        json::field<&Market::teamAid>("teamAid"),
        json::field<&Market::teamBid>("teamBid"),
        json::field<&Market::umaBond>("umaBond"),
        json::field<&Market::umaReward>("umaReward"),
        json::field<&Market::fpmmLive>("fpmmLive"),
        json::field<&Market::volume24hrAmm>("volume24hrAmm"),
        json::field<&Market::volume1wkAmm>("volume1wkAmm"),
        json::field<&Market::volume1moAmm>("volume1moAmm"),
        json::field<&Market::volume1yrAmm>("volume1yrAmm"),
        json::field<&Market::volume24hrClob>("volume24hrClob"),
        json::field<&Market::volume1wkClob>("volume1wkClob"),
        json::field<&Market::volume1moClob>("volume1moClob"),
        json::field<&Market::volume1yrClob>("volume1yrClob"),
        json::field<&Market::volumeAmm>("volumeAmm"),
        json::field<&Market::volumeClob>("volumeClob"),
        json::field<&Market::liquidityAmm>("liquidityAmm"),
        json::field<&Market::liquidityClob>("liquidityClob"),
        json::field<&Market::makerBaseFee>("makerBaseFee"),
        json::field<&Market::takerBaseFee>("takerBaseFee"),
        json::field<&Market::customLiveness>("customLiveness"),
        json::field<&Market::acceptingOrders>("acceptingOrders").at(42),
        json::field<&Market::notificationsEnabled>("notificationsEnabled"),
        json::field<&Market::score>("score"),
        json::field<&Market::creator>("creator"),
        json::field<&Market::ready>("ready"),
        json::field<&Market::funded>("funded"),
        json::field<&Market::pastSlugs>("pastSlugs"),
        json::field<&Market::readyTimestamp>("readyTimestamp"),
        json::field<&Market::fundedTimestamp>("fundedTimestamp"),
        json::field<&Market::acceptingOrdersTimestamp>("acceptingOrdersTimestamp"),
        json::field<&Market::competitive>("competitive"),
        json::field<&Market::rewardsMinSize>("rewardsMinSize"),
        json::field<&Market::rewardsMaxSpread>("rewardsMaxSpread"),
        json::field<&Market::spread>("spread").at(33),
        json::field<&Market::automaticallyResolved>("automaticallyResolved"),
        json::field<&Market::automaticallyActive>("automaticallyActive"),
        json::field<&Market::oneDayPriceChange>("oneDayPriceChange").at(34),
        json::field<&Market::oneHourPriceChange>("oneHourPriceChange"),
        json::field<&Market::oneWeekPriceChange>("oneWeekPriceChange").at(35),
        json::field<&Market::oneMonthPriceChange>("oneMonthPriceChange"),
        json::field<&Market::oneYearPriceChange>("oneYearPriceChange"),
        json::field<&Market::lastTradePrice>("lastTradePrice").at(30),
        json::field<&Market::bestBid>("bestBid").at(31),
        json::field<&Market::bestAsk>("bestAsk").at(32),
        json::field<&Market::clearBookOnStart>("clearBookOnStart"),
        json::field<&Market::chartColor>("chartColor"),
        json::field<&Market::seriesColor>("seriesColor"),
        json::field<&Market::showGmpSeries>("showGmpSeries"),
        json::field<&Market::showGmpOutcome>("showGmpOutcome"),
        json::field<&Market::manualActivation>("manualActivation"),
        json::field<&Market::negRiskOther>("negRiskOther"),
        json::field<&Market::gameId>("gameId"),
        json::field<&Market::groupItemRange>("groupItemRange"),
        json::field<&Market::sportsMarketType>("sportsMarketType"),
        json::field<&Market::line>("line"),
        json::field<&Market::pendingDeployment>("pendingDeployment"),
        json::field<&Market::deploying>("deploying"),
        json::field<&Market::deployingTimestamp>("deployingTimestamp"),
        json::field<&Market::scheduleDeploymentTimestamp>("scheduleDeploymentTimestamp"),
        json::field<&Market::rfqEnabled>("rfqEnabled"),
        json::field<&Market::eventStartTime>("eventStartTime"),
    };
  }
};

}  // namespace veltrane::gamma
