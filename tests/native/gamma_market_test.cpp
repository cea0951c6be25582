// The catalogue's market record read from answer bodies, in both forms, and
// written back as the JSON value the Python Market object holds. Every case
// runs through both readings (the record, then its writer; and the one-pass
// reading into the value), which must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gamma/records/market.hpp"
#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace veltrane::gamma {
namespace {

// The compact JSON of what a reading gives, or "error: " and the error text.
template <class R>
std::string via_record(std::string_view body) {
  // The record path is given the bytes as they came, so whatever checking or repair of the text it
  // needs is left to from_body. R may be one market or a vector of markets, and the list tests use
  // it with both.
  auto r = json::from_body<R>(body);
  // A failed reading comes back as a string with a fixed prefix, so one expected text can stand
  // for either outcome. The prefix can't be taken for a written market, which begins with a brace,
  // or for a list, which begins with a bracket.
  if (!r) return "error: " + r.error().text();
  // Two steps: the record is turned into a JSON value, then the value into compact text. A
  // difference in a case may therefore come from the reader, the field writer or the text writer,
  // while one_pass leaves the field writer out.
  return json::to_compact(json::to_value(*r));
}
// The result has the same shape as that of via_record, compact JSON or a prefixed error, so the
// two can be compared with each other or with one expected string. No record of type R is handled
// here.
template <class R>
std::string one_pass(std::string_view body) {
  // value_from_text is handed text that is valid UTF-8, so the check and the repair come first. A
  // valid body is copied unchanged, which keeps error columns in step with the body. Only an
  // invalid one goes through utf8_lossy. The two-byte letters in the cases here are valid, so
  // those bodies pass through as they are.
  const std::string text = json::utf8_valid(body) ? std::string(body) : json::utf8_lossy(body);
  auto r = json::value_from_text<R>(text);
  // This must build the error string exactly as via_record does. With another prefix, all the
  // error cases would fail in this reading even where the messages themselves agree.
  if (!r) return "error: " + r.error().text();
  // The reading already gives a JSON value, so it is printed directly with no to_value step in
  // between.
  return json::to_compact(*r);
}

// A representative market as the catalogue sends it: indented, keys in the
// record's declaration order, integers where floats are kept, a member no
// field holds ("events", with a number far out of range deep inside), an
// escaped description, a token without "price".
constexpr std::string_view kFullBody =
    R"json({)json" "\n"
    R"json( "id": "500007",)json" "\n"
    R"json( "conditionId": "0x1908fcdce4b314f68d9dcbd7a085a368932ff2b2d409dd311ca871902316d984",)json" "\n"
    R"json( "questionID": "0x1aab4ccec38d79d89a0da0c41aebb8f010b8e9a5b5ab89c3049787a5d33aa7e5",)json" "\n"
    R"json( "slug": "will-the-new-bridge-open-to-traffic-by-october-18-7",)json" "\n"
    R"json( "events": [)json" "\n"
    R"json(  {)json" "\n"
    R"json(   "id": "1",)json" "\n"
    R"json(   "markets": [)json" "\n"
    R"json(    [)json" "\n"
    R"json(     [)json" "\n"
    R"json(      {)json" "\n"
    R"json(       "deep": [)json" "\n"
    R"json(        1e999999999999)json" "\n"
    R"json(       ])json" "\n"
    R"json(      })json" "\n"
    R"json(     ])json" "\n"
    R"json(    ])json" "\n"
    R"json(   ])json" "\n"
    R"json(  })json" "\n"
    R"json( ],)json" "\n"
    R"json( "tokens": [)json" "\n"
    R"json(  {)json" "\n"
    R"json(   "tokenId": "74999034696102005090982912498713151255224076427372067397473892231451678016390",)json" "\n"
    R"json(   "outcome": "Yes",)json" "\n"
    R"json(   "price": "0.603",)json" "\n"
    R"json(   "winner": null)json" "\n"
    R"json(  },)json" "\n"
    R"json(  {)json" "\n"
    R"json(   "tokenId": "61580245519904411608427583865095121355562773771349436897390360576267981156833",)json" "\n"
    R"json(   "outcome": "No",)json" "\n"
    R"json(   "winner": false)json" "\n"
    R"json(  })json" "\n"
    R"json( ],)json" "\n"
    R"json( "rewards": {)json" "\n"
    R"json(  "rates": [)json" "\n"
    R"json(   {)json" "\n"
    R"json(    "rewards_daily_rate": 5,)json" "\n"
    R"json(    "asset_address": "0xab")json" "\n"
    R"json(   })json" "\n"
    R"json(  ],)json" "\n"
    R"json(  "min_size": 50,)json" "\n"
    R"json(  "max_spread": 3.5)json" "\n"
    R"json( },)json" "\n"
    R"json( "minimumOrderSize": "5",)json" "\n"
    R"json( "minimumTickSize": "0.001",)json" "\n"
    R"json( "description": "Resolves \"Yes\" if the levy passes.\nSee café notes\u001f / end.",)json" "\n"
    R"json( "category": "Infrastructure",)json" "\n"
    R"json( "endDateIso": "2024-09-27",)json" "\n"
    R"json( "startDateIso": "2024-04-13",)json" "\n"
    R"json( "question": "Will the new bridge open to traffic by October 18?",)json" "\n"
    R"json( "minIncentiveSize": "50",)json" "\n"
    R"json( "maxIncentiveSpread": "0.035",)json" "\n"
    R"json( "submitted_by": "0xB71eFA9Ba72C93711A6dC10f35A97F0ABd1D3a48",)json" "\n"
    R"json( "volume24hr": 18446744073709551615,)json" "\n"
    R"json( "volume1wk": 29645.065213,)json" "\n"
    R"json( "volume1mo": 118580.260851,)json" "\n"
    R"json( "volume1yr": 296450.652128,)json" "\n"
    R"json( "liquidity": "1.3900",)json" "\n"
    R"json( "tags": [)json" "\n"
    R"json(  {)json" "\n"
    R"json(   "id": "2",)json" "\n"
    R"json(   "slug": "politics",)json" "\n"
    R"json(   "label": "Politics",)json" "\n"
    R"json(   "forceShow": false,)json" "\n"
    R"json(   "publishedAt": "2024-05-01 00:00:00.000000+00",)json" "\n"
    R"json(   "createdBy": 39,)json" "\n"
    R"json(   "updatedBy": 35,)json" "\n"
    R"json(   "createdAt": "2024-05-01T00:00:00.000000Z",)json" "\n"
    R"json(   "updatedAt": "2024-11-11T00:00:00.000000Z",)json" "\n"
    R"json(   "forceHide": false,)json" "\n"
    R"json(   "isCarousel": false)json" "\n"
    R"json(  })json" "\n"
    R"json( ],)json" "\n"
    R"json( "negRisk": false,)json" "\n"
    R"json( "negRiskMarketId": "",)json" "\n"
    R"json( "negRiskRequestId": "",)json" "\n"
    R"json( "commentCount": 17,)json" "\n"
    R"json( "twitterCardImage": "https://cdn.veltrane.invalid/market-images/will-the-new-bridge-open-to-traffic-by-o-619812.png",)json" "\n"
    R"json( "resolutionSource": "https://news.veltrane.invalid/announcements",)json" "\n"
    R"json( "ammType": "",)json" "\n"
    R"json( "sponsorName": "",)json" "\n"
    R"json( "sponsorImage": "",)json" "\n"
    R"json( "xAxisValue": "",)json" "\n"
    R"json( "yAxisValue": "",)json" "\n"
    R"json( "denomationToken": "USDC",)json" "\n"
    R"json( "fee": "20000000000000000",)json" "\n"
    R"json( "image": "https://cdn.veltrane.invalid/market-images/will-the-new-bridge-open-to-traffic-by-o-619812.png",)json" "\n"
    R"json( "icon": "https://cdn.veltrane.invalid/market-images/will-the-new-bridge-open-to-traffic-by-o-619812.png",)json" "\n"
    R"json( "lowerBound": "",)json" "\n"
    R"json( "upperBound": "",)json" "\n"
    R"json( "outcomes": "[\"Yes\", \"No\"]",)json" "\n"
    R"json( "outcomePrices": "[\"0.603\", \"0.397\"]",)json" "\n"
    R"json( "volume": "296450.652128",)json" "\n"
    R"json( "active": true,)json" "\n"
    R"json( "marketType": "normal",)json" "\n"
    R"json( "formatType": "",)json" "\n"
    R"json( "lowerBoundDate": "",)json" "\n"
    R"json( "upperBoundDate": "",)json" "\n"
    R"json( "closed": false,)json" "\n"
    R"json( "marketMakerAddress": "",)json" "\n"
    R"json( "createdBy": 35,)json" "\n"
    R"json( "updatedBy": 31,)json" "\n"
    R"json( "createdAt": "2024-04-11T07:15:25.387926Z",)json" "\n"
    R"json( "updatedAt": "2024-04-16T21:19:25.387926Z",)json" "\n"
    R"json( "closedTime": null,)json" "\n"
    R"json( "wideFormat": false,)json" "\n"
    R"json( "new": false,)json" "\n"
    R"json( "mailchimpTag": "",)json" "\n"
    R"json( "featured": false,)json" "\n"
    R"json( "archived": false,)json" "\n"
    R"json( "resolvedBy": "0xB357840fECc1878DAAd1fa0141312f12AAfa5a2b",)json" "\n"
    R"json( "restricted": true,)json" "\n"
    R"json( "marketGroup": 98,)json" "\n"
    R"json( "groupItemTitle": "October",)json" "\n"
    R"json( "groupItemThreshold": "10",)json" "\n"
    R"json( "umaEndDate": "",)json" "\n"
    R"json( "umaResolutionStatus": "",)json" "\n"
    R"json( "umaEndDateIso": "",)json" "\n"
    R"json( "umaResolutionStatuses": "[]",)json" "\n"
    R"json( "enableOrderBook": true,)json" "\n"
    R"json( "orderPriceMinTickSize": 0.01,)json" "\n"
    R"json( "orderMinSize": 5,)json" "\n"
    R"json( "curationOrder": 24,)json" "\n"
    R"json( "volumeNum": 296450.652128,)json" "\n"
    R"json( "liquidityNum": 1.390008,)json" "\n"
    R"json( "hasReviewedDates": true,)json" "\n"
    R"json( "readyForCron": true,)json" "\n"
    R"json( "commentsEnabled": true,)json" "\n"
    R"json( "gameStartTime": "2024-09-27 20:15:25+00",)json" "\n"
    R"json( "secondsDelay": 3,)json" "\n"
    R"json( "clobTokenIds": "[\"74999034696102005090982912498713151255224076427372067397473892231451678016390\", \"61580245519904411608427583865095121355562773771349436897390360576267981156833\"]",)json" "\n"
    R"json( "disqusThread": "",)json" "\n"
    R"json( "shortOutcomes": "",)json" "\n"
    R"json( "teamAid": "",)json" "\n"
    R"json( "teamBid": "",)json" "\n"
    R"json( "umaBond": "500",)json" "\n"
    R"json( "umaReward": "5",)json" "\n"
    R"json( "fpmmLive": true,)json" "\n"
    R"json( "volume24hrAmm": 0,)json" "\n"
    R"json( "volume1wkAmm": 0,)json" "\n"
    R"json( "volume1moAmm": 0,)json" "\n"
    R"json( "volume1yrAmm": 1e+16,)json" "\n"
    R"json( "volume24hrClob": 4608.234563,)json" "\n"
    R"json( "volume1wkClob": 29645.065213,)json" "\n"
    R"json( "volume1moClob": 118580.260851,)json" "\n"
    R"json( "volume1yrClob": 296450.652128,)json" "\n"
    R"json( "volumeAmm": 0,)json" "\n"
    R"json( "volumeClob": 296450.652128,)json" "\n"
    R"json( "liquidityAmm": 0,)json" "\n"
    R"json( "liquidityClob": 1.390008,)json" "\n"
    R"json( "makerBaseFee": 0,)json" "\n"
    R"json( "takerBaseFee": 0,)json" "\n"
    R"json( "customLiveness": 0,)json" "\n"
    R"json( "acceptingOrders": true,)json" "\n"
    R"json( "notificationsEnabled": true,)json" "\n"
    R"json( "score": -3,)json" "\n"
    R"json( "creator": "",)json" "\n"
    R"json( "ready": false,)json" "\n"
    R"json( "funded": false,)json" "\n"
    R"json( "pastSlugs": "",)json" "\n"
    R"json( "readyTimestamp": "2024-04-11T07:15:25.387926Z",)json" "\n"
    R"json( "fundedTimestamp": "2024-04-11T07:15:25.387926Z",)json" "\n"
    R"json( "acceptingOrdersTimestamp": "2024-04-13T20:15:25Z",)json" "\n"
    R"json( "competitive": 0.26493,)json" "\n"
    R"json( "rewardsMinSize": 50,)json" "\n"
    R"json( "rewardsMaxSpread": 3.5,)json" "\n"
    R"json( "spread": 0.01,)json" "\n"
    R"json( "automaticallyResolved": false,)json" "\n"
    R"json( "automaticallyActive": true,)json" "\n"
    R"json( "oneDayPriceChange": 0.0488,)json" "\n"
    R"json( "oneHourPriceChange": -0.0,)json" "\n"
    R"json( "oneWeekPriceChange": -0.149,)json" "\n"
    R"json( "oneMonthPriceChange": -0.2979,)json" "\n"
    R"json( "oneYearPriceChange": 0.223,)json" "\n"
    R"json( "lastTradePrice": 0.603,)json" "\n"
    R"json( "bestBid": 0.598,)json" "\n"
    R"json( "bestAsk": 0.608,)json" "\n"
    R"json( "clearBookOnStart": true,)json" "\n"
    R"json( "chartColor": "#2E5CFF",)json" "\n"
    R"json( "seriesColor": "",)json" "\n"
    R"json( "showGmpSeries": false,)json" "\n"
    R"json( "showGmpOutcome": false,)json" "\n"
    R"json( "manualActivation": false,)json" "\n"
    R"json( "negRiskOther": false,)json" "\n"
    R"json( "gameId": "",)json" "\n"
    R"json( "groupItemRange": "",)json" "\n"
    R"json( "sportsMarketType": "",)json" "\n"
    R"json( "line": 1.5,)json" "\n"
    R"json( "pendingDeployment": false,)json" "\n"
    R"json( "deploying": false,)json" "\n"
    R"json( "deployingTimestamp": "2024-04-11T07:15:25.387926Z",)json" "\n"
    R"json( "scheduleDeploymentTimestamp": "2024-04-11T07:15:25.387926Z",)json" "\n"
    R"json( "rfqEnabled": false,)json" "\n"
    R"json( "eventStartTime": "2024-04-13T20:15:25Z")json" "\n"
    R"json(})json";

// What the writer gives for it: 143 keys in byte order, the integers of the
// float fields as floats (2^64-1 as 1.8446744073709552e+19), -0.0 kept,
// "score" negative, the absent "closedTime" and token members as null.
constexpr std::string_view kFullWritten =
    R"json({"acceptingOrders":true,"acceptingOrdersTimestamp":"2024-04-13T20:15:25Z","active":true,"ammType)json"
    R"json(":"","archived":false,"automaticallyActive":true,"automaticallyResolved":false,"bestAsk":0.608,")json"
    R"json(bestBid":0.598,"category":"Infrastructure","chartColor":"#2E5CFF","clearBookOnStart":true,"clobT)json"
    R"json(okenIds":"[\"74999034696102005090982912498713151255224076427372067397473892231451678016390\", \")json"
    R"json(61580245519904411608427583865095121355562773771349436897390360576267981156833\"]","closed":false)json"
    R"json(,"closedTime":null,"commentCount":17,"commentsEnabled":true,"competitive":0.26493,"conditionId":)json"
    R"json("0x1908fcdce4b314f68d9dcbd7a085a368932ff2b2d409dd311ca871902316d984","createdAt":"2024-04-11T07:)json"
    R"json(15:25.387926Z","createdBy":35,"creator":"","curationOrder":24,"customLiveness":0,"denomationToke)json"
    R"json(n":"USDC","deploying":false,"deployingTimestamp":"2024-04-11T07:15:25.387926Z","description":"Re)json"
    R"json(solves \"Yes\" if the levy passes.\nSee café notes\u001f / end.","disqusThread":"","enableOrderB)json"
    R"json(ook":true,"endDateIso":"2024-09-27","eventStartTime":"2024-04-13T20:15:25Z","featured":false,"fe)json"
    R"json(e":"20000000000000000","formatType":"","fpmmLive":true,"funded":false,"fundedTimestamp":"2024-04)json"
    R"json(-11T07:15:25.387926Z","gameId":"","gameStartTime":"2024-09-27 20:15:25+00","groupItemRange":"",")json"
    R"json(groupItemThreshold":"10","groupItemTitle":"October","hasReviewedDates":true,"icon":"https://cdn.)json"
    R"json(veltrane.invalid/market-images/will-the-new-bridge-open-to-traffic-by-o-619812.png","id":"500007)json"
    R"json(","image":"https://cdn.veltrane.invalid/market-images/will-the-new-bridge-open-to-traffic-by-o-6)json"
    R"json(19812.png","lastTradePrice":0.603,"line":1.5,"liquidity":"1.3900","liquidityAmm":0.0,"liquidityC)json"
    R"json(lob":1.390008,"liquidityNum":1.390008,"lowerBound":"","lowerBoundDate":"","mailchimpTag":"","mak)json"
    R"json(erBaseFee":0,"manualActivation":false,"marketGroup":98,"marketMakerAddress":"","marketType":"nor)json"
    R"json(mal","maxIncentiveSpread":"0.035","minIncentiveSize":"50","minimumOrderSize":"5","minimumTickSiz)json"
    R"json(e":"0.001","negRisk":false,"negRiskMarketId":"","negRiskOther":false,"negRiskRequestId":"","new")json"
    R"json(:false,"notificationsEnabled":true,"oneDayPriceChange":0.0488,"oneHourPriceChange":-0.0,"oneMont)json"
    R"json(hPriceChange":-0.2979,"oneWeekPriceChange":-0.149,"oneYearPriceChange":0.223,"orderMinSize":5.0,)json"
    R"json("orderPriceMinTickSize":0.01,"outcomePrices":"[\"0.603\", \"0.397\"]","outcomes":"[\"Yes\", \"No)json"
    R"json(\"]","pastSlugs":"","pendingDeployment":false,"question":"Will the new bridge open to traffic by)json"
    R"json( October 18?","questionID":"0x1aab4ccec38d79d89a0da0c41aebb8f010b8e9a5b5ab89c3049787a5d33aa7e5",)json"
    R"json("ready":false,"readyForCron":true,"readyTimestamp":"2024-04-11T07:15:25.387926Z","resolutionSour)json"
    R"json(ce":"https://news.veltrane.invalid/announcements","resolvedBy":"0xB357840fECc1878DAAd1fa0141312f)json"
    R"json(12AAfa5a2b","restricted":true,"rewards":{"max_spread":3.5,"min_size":50,"rates":[{"asset_address)json"
    R"json(":"0xab","rewards_daily_rate":5}]},"rewardsMaxSpread":3.5,"rewardsMinSize":50.0,"rfqEnabled":fal)json"
    R"json(se,"scheduleDeploymentTimestamp":"2024-04-11T07:15:25.387926Z","score":-3,"secondsDelay":3,"seri)json"
    R"json(esColor":"","shortOutcomes":"","showGmpOutcome":false,"showGmpSeries":false,"slug":"will-the-new)json"
    R"json(-bridge-open-to-traffic-by-october-18-7","sponsorImage":"","sponsorName":"","sportsMarketType":")json"
    R"json(","spread":0.01,"startDateIso":"2024-04-13","submitted_by":"0xB71eFA9Ba72C93711A6dC10f35A97F0ABd)json"
    R"json(1D3a48","tags":[{"createdAt":"2024-05-01T00:00:00.000000Z","createdBy":39,"forceHide":false,"for)json"
    R"json(ceShow":false,"id":"2","isCarousel":false,"label":"Politics","publishedAt":"2024-05-01 00:00:00.)json"
    R"json(000000+00","slug":"politics","updatedAt":"2024-11-11T00:00:00.000000Z","updatedBy":35}],"takerBa)json"
    R"json(seFee":0,"teamAid":"","teamBid":"","tokens":[{"outcome":"Yes","price":"0.603","tokenId":"7499903)json"
    R"json(4696102005090982912498713151255224076427372067397473892231451678016390","winner":null},{"outcome)json"
    R"json(":"No","price":null,"tokenId":"61580245519904411608427583865095121355562773771349436897390360576)json"
    R"json(267981156833","winner":false}],"twitterCardImage":"https://cdn.veltrane.invalid/market-images/wi)json"
    R"json(ll-the-new-bridge-open-to-traffic-by-o-619812.png","umaBond":"500","umaEndDate":"","umaEndDateIs)json"
    R"json(o":"","umaResolutionStatus":"","umaResolutionStatuses":"[]","umaReward":"5","updatedAt":"2024-04)json"
    R"json(-16T21:19:25.387926Z","updatedBy":31,"upperBound":"","upperBoundDate":"","volume":"296450.652128)json"
    R"json(","volume1mo":118580.260851,"volume1moAmm":0.0,"volume1moClob":118580.260851,"volume1wk":29645.0)json"
    R"json(65213,"volume1wkAmm":0.0,"volume1wkClob":29645.065213,"volume1yr":296450.652128,"volume1yrAmm":1)json"
    R"json(e+16,"volume1yrClob":296450.652128,"volume24hr":1.8446744073709552e+19,"volume24hrAmm":0.0,"volu)json"
    R"json(me24hrClob":4608.234563,"volumeAmm":0.0,"volumeClob":296450.652128,"volumeNum":296450.652128,"wi)json"
    R"json(deFormat":false,"xAxisValue":"","yAxisValue":""})json";

// The same market in the array form: the 143 values by position.
constexpr std::string_view kFullArray =
    R"json(["500007","0x1908fcdce4b314f68d9dcbd7a085a368932ff2b2d409dd311ca871902316d984","0x1aab4ccec38d79)json"
    R"json(d89a0da0c41aebb8f010b8e9a5b5ab89c3049787a5d33aa7e5","will-the-new-bridge-open-to-traffic-by-octo)json"
    R"json(ber-18-7",[{"tokenId":"7499903469610200509098291249871315125522407642737206739747389223145167801)json"
    R"json(6390","outcome":"Yes","price":"0.603","winner":null},{"tokenId":"6158024551990441160842758386509)json"
    R"json(5121355562773771349436897390360576267981156833","outcome":"No","winner":false,"price":null}],{"r)json"
    R"json(ates":[{"rewards_daily_rate":5,"asset_address":"0xab"}],"min_size":50,"max_spread":3.5},"5","0.0)json"
    R"json(01","Resolves \"Yes\" if the levy passes.\nSee café notes\u001f / end.","Infrastructure","2024-0)json"
    R"json(9-27","2024-04-13","Will the new bridge open to traffic by October 18?","50","0.035","0xB71eFA9B)json"
    R"json(a72C93711A6dC10f35A97F0ABd1D3a48",18446744073709551615,29645.065213,118580.260851,296450.652128,)json"
    R"json("1.3900",[{"id":"2","slug":"politics","label":"Politics","forceShow":false,"publishedAt":"2024-0)json"
    R"json(5-01 00:00:00.000000+00","createdBy":39,"updatedBy":35,"createdAt":"2024-05-01T00:00:00.000000Z")json"
    R"json(,"updatedAt":"2024-11-11T00:00:00.000000Z","forceHide":false,"isCarousel":false}],false,"","",17)json"
    R"json(,"https://cdn.veltrane.invalid/market-images/will-the-new-bridge-open-to-traffic-by-o-619812.png)json"
    R"json(","https://news.veltrane.invalid/announcements","","","","","","USDC","20000000000000000","https)json"
    R"json(://cdn.veltrane.invalid/market-images/will-the-new-bridge-open-to-traffic-by-o-619812.png","http)json"
    R"json(s://cdn.veltrane.invalid/market-images/will-the-new-bridge-open-to-traffic-by-o-619812.png","",")json"
    R"json(","[\"Yes\", \"No\"]","[\"0.603\", \"0.397\"]","296450.652128",true,"normal","","","",false,"",3)json"
    R"json(5,31,"2024-04-11T07:15:25.387926Z","2024-04-16T21:19:25.387926Z",null,false,false,"",false,false)json"
    R"json(,"0xB357840fECc1878DAAd1fa0141312f12AAfa5a2b",true,98,"October","10","","","","[]",true,0.01,5,2)json"
    R"json(4,296450.652128,1.390008,true,true,true,"2024-09-27 20:15:25+00",3,"[\"7499903469610200509098291)json"
    R"json(2498713151255224076427372067397473892231451678016390\", \"61580245519904411608427583865095121355)json"
    R"json(562773771349436897390360576267981156833\"]","","","","","500","5",true,0,0,0,1e+16,4608.234563,2)json"
    R"json(9645.065213,118580.260851,296450.652128,0,296450.652128,0,1.390008,0,0,0,true,true,-3,"",false,f)json"
    R"json(alse,"","2024-04-11T07:15:25.387926Z","2024-04-11T07:15:25.387926Z","2024-04-13T20:15:25Z",0.264)json"
    R"json(93,50,3.5,0.01,false,true,0.0488,-0.0,-0.149,-0.2979,0.223,0.603,0.598,0.608,true,"#2E5CFF","",f)json"
    R"json(alse,false,false,false,"","","",1.5,false,false,"2024-04-11T07:15:25.387926Z","2024-04-11T07:15:)json"
    R"json(25.387926Z",false,"2024-04-13T20:15:25Z"])json";

// A market of its four required texts: 137 nulls and two empty lists.
constexpr std::string_view kMinimalWritten =
    R"json({"acceptingOrders":null,"acceptingOrdersTimestamp":null,"active":null,"ammType":null,"archived":)json"
    R"json(null,"automaticallyActive":null,"automaticallyResolved":null,"bestAsk":null,"bestBid":null,"cate)json"
    R"json(gory":null,"chartColor":null,"clearBookOnStart":null,"clobTokenIds":null,"closed":null,"closedTi)json"
    R"json(me":null,"commentCount":null,"commentsEnabled":null,"competitive":null,"conditionId":"0xc","crea)json"
    R"json(tedAt":null,"createdBy":null,"creator":null,"curationOrder":null,"customLiveness":null,"denomati)json"
    R"json(onToken":null,"deploying":null,"deployingTimestamp":null,"description":null,"disqusThread":null,)json"
    R"json("enableOrderBook":null,"endDateIso":null,"eventStartTime":null,"featured":null,"fee":null,"forma)json"
    R"json(tType":null,"fpmmLive":null,"funded":null,"fundedTimestamp":null,"gameId":null,"gameStartTime":n)json"
    R"json(ull,"groupItemRange":null,"groupItemThreshold":null,"groupItemTitle":null,"hasReviewedDates":nul)json"
    R"json(l,"icon":null,"id":"1","image":null,"lastTradePrice":null,"line":null,"liquidity":null,"liquidit)json"
    R"json(yAmm":null,"liquidityClob":null,"liquidityNum":null,"lowerBound":null,"lowerBoundDate":null,"mai)json"
    R"json(lchimpTag":null,"makerBaseFee":null,"manualActivation":null,"marketGroup":null,"marketMakerAddre)json"
    R"json(ss":"0xm","marketType":null,"maxIncentiveSpread":null,"minIncentiveSize":null,"minimumOrderSize")json"
    R"json(:null,"minimumTickSize":null,"negRisk":null,"negRiskMarketId":null,"negRiskOther":null,"negRiskR)json"
    R"json(equestId":null,"new":null,"notificationsEnabled":null,"oneDayPriceChange":null,"oneHourPriceChan)json"
    R"json(ge":null,"oneMonthPriceChange":null,"oneWeekPriceChange":null,"oneYearPriceChange":null,"orderMi)json"
    R"json(nSize":null,"orderPriceMinTickSize":null,"outcomePrices":null,"outcomes":null,"pastSlugs":null,")json"
    R"json(pendingDeployment":null,"question":"Q?","questionID":null,"ready":null,"readyForCron":null,"read)json"
    R"json(yTimestamp":null,"resolutionSource":null,"resolvedBy":null,"restricted":null,"rewards":null,"rew)json"
    R"json(ardsMaxSpread":null,"rewardsMinSize":null,"rfqEnabled":null,"scheduleDeploymentTimestamp":null,")json"
    R"json(score":null,"secondsDelay":null,"seriesColor":null,"shortOutcomes":null,"showGmpOutcome":null,"s)json"
    R"json(howGmpSeries":null,"slug":null,"sponsorImage":null,"sponsorName":null,"sportsMarketType":null,"s)json"
    R"json(pread":null,"startDateIso":null,"submitted_by":null,"tags":[],"takerBaseFee":null,"teamAid":null)json"
    R"json(,"teamBid":null,"tokens":[],"twitterCardImage":null,"umaBond":null,"umaEndDate":null,"umaEndDate)json"
    R"json(Iso":null,"umaResolutionStatus":null,"umaResolutionStatuses":null,"umaReward":null,"updatedAt":n)json"
    R"json(ull,"updatedBy":null,"upperBound":null,"upperBoundDate":null,"volume":null,"volume1mo":null,"vol)json"
    R"json(ume1moAmm":null,"volume1moClob":null,"volume1wk":null,"volume1wkAmm":null,"volume1wkClob":null,")json"
    R"json(volume1yr":null,"volume1yrAmm":null,"volume1yrClob":null,"volume24hr":null,"volume24hrAmm":null,)json"
    R"json("volume24hrClob":null,"volumeAmm":null,"volumeClob":null,"volumeNum":null,"wideFormat":null,"xAx)json"
    R"json(isValue":null,"yAxisValue":null})json";

// The array form of the minimal market cut after `n` positions: the four
// texts at 1, 2, 13 and 49, empty lists at 5 and 22, null elsewhere.
std::string minimal_array(std::size_t n, std::string_view tail = "]") {
  // Positions are counted from 1, to match the positions used in the cases. With n = 2 the result
  // is ["1","0xc"], which is 11 bytes long, and that is the column the two-element error case
  // expects.
  std::string s = "[";
  for (std::size_t p = 1; p <= n; ++p) {
    // The comma goes before an element and not after it, so the text ends right behind the last
    // element. That leaves the ending wholly to tail, which may close the array, add one more
    // element, add a stray comma or add nothing.
    if (p > 1) s += ',';
    switch (p) {
      // Position 1 takes the id. The texts here have to equal those in kRequired, because the
      // array and the object form of the minimal market are both compared with the same written
      // value.
      case 1: s += "\"1\""; break;
      case 2: s += "\"0xc\""; break;
      case 13: s += "\"Q?\""; break;
      case 49: s += "\"0xm\""; break;
      // The two lists need a real empty array. A null there is an error, as the tokens_null case
      // shows, while a null at an optional position is read as an absent field.
      case 5: case 22: s += "[]"; break;
      // Each null with its comma takes 5 bytes, which helps when working out the columns in the
      // array cases. After four elements the text is 20 bytes long and after five it is 23, so a
      // null at position 6 ends at column 28.
      default: s += "null";
    }
  }
  // The default tail closes the array. The cases also pass an extra element with a bracket, a
  // comma with a bracket, and an empty tail, which leaves the text unfinished. For 143 positions
  // the text before the tail is 712 bytes long, so a bracket following a stray comma stands at
  // column 714.
  return s += tail;
}

// The minimal array with the element at `pos` replaced.
std::string minimal_array_with(std::size_t pos, std::string_view element) {
  // The element is put in as raw JSON, so a text has to bring its own quotes, while null, [] or
  // 1.5 can be given as they are. Its length shifts the columns of all that follows.
  std::string s = "[";
  // The bound is the number of fields in the record and has to move with it. A pos outside 1 to
  // 143 matches nothing and gives back the plain minimal array.
  for (std::size_t p = 1; p <= 143; ++p) {
    // The comma is written before the test for pos, so the replaced element is separated like the
    // others. For position 13, 58 bytes come before it, and a comma and null bring the end to
    // column 63, as the required_null case expects.
    if (p > 1) s += ',';
    if (p == pos) {
      s += element;
      // Skips the switch, which would otherwise write the usual element as well and push the later
      // values one position along.
      continue;
    }
    // These positions and texts repeat the ones in minimal_array. Change both switches together,
    // or the single-element cases will be built on a different market than the cut-off ones.
    switch (p) {
      case 1: s += "\"1\""; break;
      case 2: s += "\"0xc\""; break;
      case 13: s += "\"Q?\""; break;
      case 49: s += "\"0xm\""; break;
      case 5: case 22: s += "[]"; break;
      // The optional positions stay null, so an error in one of these cases comes from the
      // replaced element and from nothing around it.
      default: s += "null";
    }
  }
  return s + "]";
}

// The four members without braces, so more members can be joined on. The text is 71 bytes long and
// several expected columns rest on that: with its braces the minimal object takes 73 bytes, so an
// x after one blank stands at column 75. Changing a value here also means changing kMinimalWritten
// and both array builders.
constexpr std::string_view kRequired =
    R"("id":"1","conditionId":"0xc","question":"Q?","marketMakerAddress":"0xm")";
// The members are raw JSON, joined by commas, with no comma at either end. They must not name one
// of the four required keys again, since a repeated field is an error. Unknown keys are allowed
// and may repeat.
std::string with_required(std::string_view members) {
  std::string body;
  // The 3 covers the two braces and the comma between the parts. It is one more than needed when
  // members is empty.
  body.reserve(kRequired.size() + members.size() + 3);
  body.append("{").append(kRequired);
  // Without the test for empty, the minimal object would end in a comma before its closing brace,
  // and the reader refuses that as a trailing comma.
  if (!members.empty()) body.append(",").append(members);
  body.append("}");
  return body;
}

// The member `key` of the written value of a body, as compact JSON.
std::string written_member(const std::string& body, std::string_view key) {
  // The body has to be a whole market. A fragment would come back as the error text for a missing
  // field and not as the member asked for.
  auto r = json::from_body<Market>(body);
  if (!r) return "error: " + r.error().text();
  // The value is kept in a local because m points into it and is still needed when the member is
  // printed.
  const json::Value v = json::to_value(*r);
  const json::Value* m = v.find(key);
  // The two kinds of nothing are told apart: a key that isn't in the written object gives
  // "absent", while an optional field without a value is written and gives "null". The cases for
  // absent fields expect the latter.
  return m ? json::to_compact(*m) : "absent";
}

// One body with the one outcome that both readings have to give. A new case is therefore run
// twice, once by each of the two tests of MarketReading.
struct Case {
  // Becomes the last part of the test's name through the lambda at the end of each list.
  // GoogleTest wants such names to be unique within one instantiation and made of letters, digits
  // and underscores.
  const char* name;
  // The whole answer text, byte for byte. Blanks and line breaks matter in the error cases,
  // because the message carries a line and a column.
  std::string body;
  std::string expected;  // compact JSON of the whole market, or "error: ..."
};
// GoogleTest uses this to show the parameter. Without it a failure would print the raw bytes of
// the struct. It has to stay in the same namespace as Case to be found.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Needs nothing beyond the parameter. The lists Forms, Errors and ArrayForm all feed this suite,
// so their cases share the two test bodies below.
class MarketReading : public ::testing::TestWithParam<Case> {};

// The comparison is on the full text, so order of keys, form of numbers and wording of errors all
// count, not just equal meaning.
TEST_P(MarketReading, GivesTheWrittenValueOrTheError) {
  const Case& c = GetParam();
  // The body is added to the message since the case prints as its name alone.
  EXPECT_EQ(via_record<Market>(c.body), c.expected) << "body: " << c.body;
}
// Uses the same expected string as the test above. The two readings are thus tied together through
// it: if they differ in a case, at least one of the tests fails.
TEST_P(MarketReading, InOnePassGivesTheSameValueOrError) {
  const Case& c = GetParam();
  // For errors this covers the position too, so the one-pass reading has to notice a fault at the
  // same byte as the record reading.
  EXPECT_EQ(one_pass<Market>(c.body), c.expected) << "body: " << c.body;
}

// An owned copy of the view, so that it can be put into a Case or joined with other strings by +.
// It stands above its uses because objects at namespace scope in one file are initialised in the
// order they are defined.
const std::string kMin(kMinimalWritten);
// Adds the same prefix as via_record and one_pass. The cases can then give the message alone.
std::string err(std::string_view text) { return "error: " + std::string(text); }

INSTANTIATE_TEST_SUITE_P(
    Forms, MarketReading,
    ::testing::Values(
        Case{"full_object", std::string(kFullBody), std::string(kFullWritten)},
        Case{"full_array", std::string(kFullArray), std::string(kFullWritten)},
        Case{"minimal_object", with_required(""), kMin},
        Case{"minimal_object_with_nulls",
             with_required(R"("questionID":null,"rewards":null,"volume24hr":null,"negRisk":null,)"
                           R"("commentCount":null,"slug":null)"),
             kMin},
        Case{"minimal_array", minimal_array(143), kMin},
        Case{"array_null_rewards_is_absent", minimal_array_with(6, "null"), kMin},
        Case{"escaped_key_selects_the_field",
             R"({"\u0069d":"1","conditionId":"0xc","question":"Q?","marketMakerAddress":"0xm"})", kMin},
        Case{"near_miss_keys_are_skipped",
             with_required(R"("denominationToken":"x","questionId":"x","submittedBy":"x",)"
                           R"("ID":"x","volume_24hr":1,"Id":2,"ID":3)"),
             kMin},
        Case{"empty_required_text",
             R"({"id":"","conditionId":"0xc","question":"Q?","marketMakerAddress":"0xm"})",
             [] {
               // Starts from a fresh copy, because the expected value differs from the minimal one
               // in the id alone and kMin has to stay as it is for the other cases.
               std::string s(kMinimalWritten);
               // The 8 is the length in bytes of the text searched for, "id":"1" with its quotes.
               // The opening quote in the pattern keeps the search from stopping inside a longer
               // key such as conditionId.
               s.replace(s.find(R"("id":"1")"), 8, R"("id":"")");
               // Returned by value, since s ends with the lambda. The trailing parentheses call it
               // at once, and its result becomes the expected member of this Case.
               return s;
             }()}),
    [](const auto& info) { return std::string(info.param.name); });

// Missing fields are looked for at the closing brace, in declaration order, so wrong types and
// duplicates met earlier win. A null counts as seen, so a second slug after it is a duplicate.
// That is noticed before the second value is read: in {"id":"a","id" it comes at column 14, ahead
// of the end of the text. A wrong scalar is reported at its last byte, {"active":1} at 11, but a
// wrong list or map at the byte before its bracket, {"id":[1]} at 6.
INSTANTIATE_TEST_SUITE_P(
    Errors, MarketReading,
    ::testing::Values(
        Case{"empty_object", "{}", err("missing field `id` at line 1 column 2")},
        Case{"first_missing_in_declaration_order", R"({"question":"q"})",
             err("missing field `id` at line 1 column 16")},
        Case{"condition_before_market_maker", R"({"id":"a","question":"q"})",
             err("missing field `conditionId` at line 1 column 25")},
        Case{"question_before_market_maker", R"({"id":"a","conditionId":"c"})",
             err("missing field `question` at line 1 column 28")},
        Case{"missing_after_crlf", "{\r\n}", err("missing field `id` at line 2 column 1")},
        Case{"duplicate", R"({"id":"a","id":"b"})", err("duplicate field `id` at line 1 column 14")},
        Case{"duplicate_after_null", R"({"slug":null,"slug":"s"})",
             err("duplicate field `slug` at line 1 column 19")},
        Case{"duplicate_at_end_of_text", R"({"id":"a","id")",
             err("duplicate field `id` at line 1 column 14")},
        Case{"duplicate_blank_before_colon", R"({"id":"a","id" :"b"})",
             err("duplicate field `id` at line 1 column 15")},
        Case{"required_null", R"({"id":null})", err("invalid type: null, expected a string at line 1 column 10")},
        Case{"required_array", R"({"id":[1]})",
             err("invalid type: sequence, expected a string at line 1 column 6")},
        Case{"required_number_on_line_two", "{\n\"id\":5\n}",
             err("invalid type: integer `5`, expected a string at line 2 column 6")},
        Case{"integer_field_float", R"({"makerBaseFee":1.5})",
             err("invalid type: floating point `1.5`, expected i64 at line 1 column 19")},
        Case{"integer_field_float_integral", R"({"commentCount":12.0})",
             err("invalid type: floating point `12.0`, expected i64 at line 1 column 20")},
        Case{"integer_field_too_big", R"({"takerBaseFee":9223372036854775808})",
             err("invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35")},
        Case{"float_field_string", R"({"volumeNum":"12.5"})",
             err("invalid type: string \"12.5\", expected f64 at line 1 column 19")},
        Case{"text_field_number", R"({"volume":12.5})",
             err("invalid type: floating point `12.5`, expected a string at line 1 column 14")},
        Case{"text_field_integer", R"({"minimumOrderSize":7})",
             err("invalid type: integer `7`, expected a string at line 1 column 21")},
        Case{"outcomes_as_array", R"({"outcomes":["Yes","No"]})",
             err("invalid type: sequence, expected a string at line 1 column 12")},
        Case{"bool_field_integer", R"({"active":1})",
             err("invalid type: integer `1`, expected a boolean at line 1 column 11")},
        Case{"bool_field_string", R"({"active":"true"})",
             err("invalid type: string \"true\", expected a boolean at line 1 column 16")},
        Case{"tokens_null", R"({"tokens":null})",
             err("invalid type: null, expected a sequence at line 1 column 14")},
        Case{"tokens_object", R"({"tokens":{}})",
             err("invalid type: map, expected a sequence at line 1 column 10")},
        Case{"tags_null", R"({"tags":null})", err("invalid type: null, expected a sequence at line 1 column 12")},
        Case{"rewards_array", R"({"rewards":[1]})",
             err("invalid type: sequence, expected a map at line 1 column 11")},
        Case{"rewards_string", R"({"rewards":"r"})",
             err("invalid type: string \"r\", expected a map at line 1 column 14")},
        Case{"token_without_token_id", R"({"tokens":[{"outcome":"Yes"}]})",
             err("missing field `tokenId` at line 1 column 28")},
        Case{"token_without_outcome", R"({"tokens":[{"tokenId":"1"}]})",
             err("missing field `outcome` at line 1 column 26")},
        Case{"token_duplicate_price", R"({"tokens":[{"price":null,"price":"0.5"}]})",
             err("duplicate field `price` at line 1 column 32")},
        Case{"token_short_array", R"({"tokens":[["1","Yes"]]})",
             err("invalid length 2, expected struct MarketToken with 4 elements at line 1 column 22")},
        Case{"token_long_array", R"({"tokens":[["1","Yes",null,null,1]]})",
             err("trailing characters at line 1 column 33")},
        Case{"token_number", R"({"tokens":[5]})",
             err("invalid type: integer `5`, expected struct MarketToken at line 1 column 12")},
        Case{"token_null", R"({"tokens":[null]})",
             err("invalid type: null, expected struct MarketToken at line 1 column 15")},
        Case{"token_price_number", R"({"tokens":[{"tokenId":"1","outcome":"Y","price":0.5}]})",
             err("invalid type: floating point `0.5`, expected a string at line 1 column 51")},
        Case{"token_winner_integer", R"({"tokens":[{"tokenId":"1","outcome":"Y","winner":1}]})",
             err("invalid type: integer `1`, expected a boolean at line 1 column 50")},
        Case{"tag_without_label", R"({"tags":[{"id":"1","slug":"s"}]})",
             err("missing field `label` at line 1 column 30")},
        Case{"tag_null", R"({"tags":[null]})", err("invalid type: null, expected struct Tag at line 1 column 13")},
        Case{"text_null", "null", err("invalid type: null, expected struct Market at line 1 column 4")},
        Case{"text_number", "5", err("invalid type: integer `5`, expected struct Market at line 1 column 1")},
        Case{"text_string", R"("m")", err("invalid type: string \"m\", expected struct Market at line 1 column 3")},
        Case{"text_nul", "nul", err("EOF while parsing a value at line 1 column 3")},
        Case{"text_nulx", "nulx", err("expected ident at line 1 column 4")},
        Case{"literal_before_comma", R"({"slug":nul,"id":"1"})", err("expected ident at line 1 column 12")},
        Case{"text_empty", "", err("EOF while parsing a value at line 1 column 0")},
        Case{"text_blank", " \n ", err("EOF while parsing a value at line 2 column 1")},
        Case{"text_byte_order_mark", "\xEF\xBB\xBF{}", err("expected value at line 1 column 1")},
        Case{"text_html", "<html>", err("expected value at line 1 column 1")},
        Case{"trailing_comma", R"({"id":"a",})", err("trailing comma at line 1 column 11")},
        Case{"missing_comma", R"({"id":"a" "b":1})", err("expected `,` or `}` at line 1 column 11")},
        Case{"columns_count_bytes", "{\"slug\":\"\xC3\xA9\" \"x\"}",
             err("expected `,` or `}` at line 1 column 14")},
        Case{"missing_colon", R"({"id" "a"})", err("expected `:` at line 1 column 7")},
        Case{"end_after_key", R"({"id")", err("EOF while parsing an object at line 1 column 5")},
        Case{"end_after_comma", R"({"id":"a",)", err("EOF while parsing a value at line 1 column 10")},
        Case{"key_not_string", R"({id:1})", err("key must be a string at line 1 column 2")},
        Case{"skipped_value_broken_literal", R"({"foo":tru})", err("expected ident at line 1 column 11")},
        Case{"skipped_number_cut_by_end", R"({"foo":-)", err("EOF while parsing a value at line 1 column 8")},
        Case{"skipped_fraction_cut_by_end", R"({"foo":1.)", err("EOF while parsing a value at line 1 column 9")},
        Case{"skipped_exponent_cut_by_end", R"({"foo":1e+)", err("EOF while parsing a value at line 1 column 10")},
        Case{"skipped_number_bad_digit", R"({"foo":-x})", err("invalid number at line 1 column 9")},
        Case{"read_number_out_of_range", R"({"line":1e400})", err("number out of range at line 1 column 13")},
        Case{"read_number_huge_exponent", R"({"line":1e99999999999999})",
             err("number out of range at line 1 column 24")},
        Case{"trailing_characters", with_required("") + " x", err("trailing characters at line 1 column 75")}),
    [](const auto& info) { return std::string(info.param.name); });

// The array form: only the two lists may be left off, so the length in the
// message counts positions, not elements (4 elements -> 5, 21 -> 22).
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, MarketReading,
    ::testing::Values(
        Case{"empty", "[]", err("invalid length 0, expected struct Market with 143 elements at line 1 column 2")},
        Case{"ends_before_tokens", minimal_array(4),
             err("invalid length 5, expected struct Market with 143 elements at line 1 column 21")},
        Case{"ends_before_tags", minimal_array(21),
             err("invalid length 22, expected struct Market with 143 elements at line 1 column 104")},
        Case{"ends_before_last", minimal_array(142),
             err("invalid length 142, expected struct Market with 143 elements at line 1 column 708")},
        Case{"optional_position_not_defaulted", minimal_array(2),
             err("invalid length 2, expected struct Market with 143 elements at line 1 column 11")},
        Case{"one_element_too_many", minimal_array(143, ",\"x\"]"),
             err("trailing characters at line 1 column 714")},
        Case{"comma_before_end", minimal_array(143, ",]"), err("trailing comma at line 1 column 714")},
        Case{"text_ends_after_last", minimal_array(143, ""), err("EOF while parsing a list at line 1 column 712")},
        Case{"required_null", minimal_array_with(13, "null"),
             err("invalid type: null, expected a string at line 1 column 63")},
        Case{"tokens_null", minimal_array_with(5, "null"),
             err("invalid type: null, expected a sequence at line 1 column 25")},
        Case{"rewards_array", minimal_array_with(6, "[]"),
             err("invalid type: sequence, expected a map at line 1 column 24")},
        Case{"integer_position_float", minimal_array_with(26, "1.5"),
             err("invalid type: floating point `1.5`, expected i64 at line 1 column 125")},
        Case{"bool_position_integer", minimal_array_with(43, "1"),
             err("invalid type: integer `1`, expected a boolean at line 1 column 208")},
        Case{"text_position_integer", minimal_array_with(7, "7"),
             err("invalid type: integer `7`, expected a string at line 1 column 30")}),
    [](const auto& info) { return std::string(info.param.name); });

// What the writer gives for each field kind, member by member.
struct MemberCase {
  // Used as the test name by the same kind of lambda as for Case, so the same rules hold: unique
  // in the list, and letters, digits and underscores alone.
  const char* name;
  // Joined on by with_required, so it is raw JSON without outer braces. Empty means the minimal
  // market, which is how the cases for absent fields are built.
  std::string members;  // besides the four required ones
  // A view, which is enough because the cases below give string literals. A key built at run time
  // would have to outlive the test parameter.
  std::string_view key;
  // Compared as text, so 3.0 and 3 are different results. This is how the cases tell a float field
  // from an integer one.
  std::string expected;  // the member's compact JSON
};
// Prints the case by name in GoogleTest's messages, as the operator for Case does.
std::ostream& operator<<(std::ostream& os, const MemberCase& c) { return os << c.name; }
// A suite apart from MarketReading because its cases look at a single member. The other members
// don't have to be spelled out in each expected text.
class MarketMember : public ::testing::TestWithParam<MemberCase> {};

// Each case builds the body from its members and reads it twice, once into the record and once
// straight into a value, and compares the one named member both times.
TEST_P(MarketMember, IsWrittenAsItsKindSays) {
  const MemberCase& c = GetParam();
  // Goes on after a failure, so the one-pass check below still runs and shows whether both
  // readings are off or just the record with its writer.
  EXPECT_EQ(written_member(with_required(c.members), c.key), c.expected);
  // The one-pass reading gives the same member.
  auto v = json::value_from_text<Market>(with_required(c.members));
  // Has to be an ASSERT: v is dereferenced next, which needs a successful reading. The error text
  // is printed to show why the body was refused.
  ASSERT_TRUE(v) << v.error().text();
  // find gives a null pointer for a key that isn't there, so the test stops here before the next
  // line dereferences it.
  ASSERT_NE(v->find(c.key), nullptr);
  EXPECT_EQ(json::to_compact(*v->find(c.key)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MarketMember,
    ::testing::Values(
        MemberCase{"float_from_integer", R"("volume24hr":3)", "volume24hr", "3.0"},
        MemberCase{"float_from_negative_integer", R"("volume24hr":-7)", "volume24hr", "-7.0"},
        MemberCase{"float_from_largest_u64", R"("volume24hr":18446744073709551615)", "volume24hr",
                   "1.8446744073709552e+19"},
        MemberCase{"float_negative_zero", R"("spread":-0)", "spread", "-0.0"},
        MemberCase{"float_small", R"("spread":0.00001)", "spread", "0.00001"},
        MemberCase{"float_tiny", R"("spread":1.5e-7)", "spread", "1.5e-7"},
        MemberCase{"float_absent", "", "spread", "null"},
        MemberCase{"integer_negative", R"("commentCount":-1)", "commentCount", "-1"},
        MemberCase{"integer_smallest", R"("score":-9223372036854775808)", "score",
                   "-9223372036854775808"},
        MemberCase{"integer_largest", R"("score":9223372036854775807)", "score", "9223372036854775807"},
        MemberCase{"text_null_text", R"("slug":"null")", "slug", R"("null")"},
        MemberCase{"text_escapes", R"("slug":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "slug",
                   "\"a\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\""},
        MemberCase{"bool_false", R"("closed":false)", "closed", "false"},
        MemberCase{"volume_text_beside_number", R"("volume":"12.5","volumeNum":12.5)", "volume",
                   R"("12.5")"},
        MemberCase{"volume_number_beside_text", R"("volume":"12.5","volumeNum":12.5)", "volumeNum",
                   "12.5"},
        MemberCase{"rewards_sorted", R"("rewards":{"b":1,"a":[2]})", "rewards", R"({"a":[2],"b":1})"},
        MemberCase{"rewards_repeated_key_keeps_last", R"("rewards":{"a":1,"a":{"x":2},"a":3})",
                   "rewards", R"({"a":3})"},
        MemberCase{"rewards_empty", R"("rewards":{})", "rewards", "{}"},
        MemberCase{"rewards_nested_repeated_key", R"("rewards":{"r":{"k":1,"k":2}})", "rewards",
                   R"({"r":{"k":2}})"},
        MemberCase{"rewards_absent", "", "rewards", "null"},
        MemberCase{"tokens_in_order",
                   R"("tokens":[{"tokenId":"2","outcome":"No","extra":[{"a":[]}]},)"
                   R"(["1","Yes","0.5",true]])",
                   "tokens",
                   R"([{"outcome":"No","price":null,"tokenId":"2","winner":null},)"
                   R"({"outcome":"Yes","price":"0.5","tokenId":"1","winner":true}])"},
        MemberCase{"tokens_empty", R"("tokens":[])", "tokens", "[]"},
        MemberCase{"tags_written_whole", R"("tags":[{"id":"2","slug":"s","label":"L","createdBy":7}])",
                   "tags",
                   R"([{"createdAt":null,"createdBy":7,"forceHide":null,"forceShow":null,"id":"2",)"
                   R"("isCarousel":null,"label":"L","publishedAt":null,"slug":"s","updatedAt":null,)"
                   R"("updatedBy":null}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Nesting: 127 arrays and objects open at once, counting the market.

std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Tests the limit from both sides, the deepest body that is read and the first that is refused, so
// a change of one level in either reading shows up.
TEST(MarketNesting, RewardsMayHoldUpToTheLimit) {
  // The market and the rewards object take two levels: 125 arrays fit.
  const std::string ok = with_required(R"("rewards":{"a":)" + nested_arrays(125) + "}");
  // The first six characters are enough to tell a written market from an error, which would begin
  // with "error:". The whole text would be long and is compared between the two readings on the
  // next line.
  EXPECT_EQ(via_record<Market>(ok).substr(0, 6), R"({"acce)");
  // With the line above showing that the record reading succeeded, equality here means the
  // one-pass reading succeeded too, with the same nested arrays in its result.
  EXPECT_EQ(one_pass<Market>(ok), via_record<Market>(ok));

  // One array more: the market, the rewards object and 126 arrays make 128 levels, one above the
  // limit.
  const std::string deep = with_required(R"("rewards":{"a":)" + nested_arrays(126) + "}");
  // No bracket comes before the nested arrays, so find gives the 0-based index of the first one.
  // Here that is 88: 73 bytes up to the comma after the required members and 15 for the start of
  // rewards. The first bracket is at column 89 and the 126th at 88 + 126 = 214.
  const std::size_t bracket = deep.find('[') + 126;  // column of the 126th "[" (1-based)
  const std::string expected = err("recursion limit exceeded at line 1 column " + std::to_string(bracket));
  // The error comes at the bracket that opens one level too many, not at the end of the text or at
  // the start of rewards.
  EXPECT_EQ(via_record<Market>(deep), expected);
  EXPECT_EQ(one_pass<Market>(deep), expected);
}

// The limit counts from the outermost bracket of the text, not from each market. The same market
// may thus be read on its own and refused inside a list.
TEST(MarketNesting, ListAroundTheMarketTakesALevel) {
  // The list, the market and the rewards object take three levels, and 124 arrays bring the total
  // to 127.
  const std::string ok = "[" + with_required(R"("rewards":{"a":)" + nested_arrays(124) + "}") + "]";
  // Eight characters here, as the list's opening bracket comes before the market's brace. An error
  // text would not match them.
  EXPECT_EQ(via_record<std::vector<Market>>(ok).substr(0, 8), R"([{"accep)");
  // With 125 arrays the total is 128. The market alone would still pass, as the test before this
  // one shows, so it is the list that tips it over.
  const std::string deep = "[" + with_required(R"("rewards":{"a":)" + nested_arrays(125) + "}") + "]";
  // The search starts at index 1 to step over the bracket of the list itself. The first array is
  // then found at index 89, and the 125th stands at column 89 + 125 = 214.
  const std::string expected = err("recursion limit exceeded at line 1 column " +
                                   std::to_string(deep.find('[', 1) + 125));
  EXPECT_EQ(via_record<std::vector<Market>>(deep), expected);
  EXPECT_EQ(one_pass<std::vector<Market>>(deep), expected);
}

// The limit holds for values that are kept. A member that no field holds is passed over without
// counting its levels, so answers may carry deep data beside the fields.
TEST(MarketNesting, SkippedMemberOfAnyDepthIsPassedOver) {
  // Both members go well past 127 levels, one with arrays alone and one with an object around
  // them. They also share a key, which shows that the check for duplicates leaves unknown keys
  // alone.
  const std::string body = with_required(R"("events":)" + nested_arrays(200) + R"(,"events":{"a":)" +
                                         nested_arrays(300) + "}");
  // Nothing of the skipped members may reach the result, so it has to equal the minimal market
  // exactly.
  EXPECT_EQ(via_record<Market>(body), kMin);
  EXPECT_EQ(one_pass<Market>(body), kMin);
}

// ---- Lists of markets

TEST(MarketList, ReadsEveryElementInOrder) {
  // The two elements are in different forms, an object and an array, so the form has to be chosen
  // anew for each element. The line feed after the comma checks that blanks between elements are
  // allowed.
  const std::string body = "[" + with_required("") + ",\n" + std::string(kFullArray) + "]";
  // Both elements come out as objects, whatever form they were read from, and the line feed is
  // gone from the compact text.
  const std::string expected = "[" + kMin + "," + std::string(kFullWritten) + "]";
  EXPECT_EQ(via_record<std::vector<Market>>(body), expected);
  EXPECT_EQ(one_pass<std::vector<Market>>(body), expected);
  // Blanks before, inside and after an empty list are accepted, and the result is an empty list
  // and not an error.
  EXPECT_EQ(via_record<std::vector<Market>>(" [ ] "), "[]");
}

// A list is read whole or not at all. The good market in front of the bad one isn't returned, so a
// caller gets an error and no partial list.
TEST(MarketList, FirstBadElementFailsTheWholeList) {
  // The column counts from the start of the whole text, not from the element. The bracket, the
  // first market of 73 bytes and a comma make 75, a brace and the required members reach 147, and
  // ,"active":1 ends at 158.
  const std::string body = "[" + with_required("") + "," + with_required(R"("active":1)") + "]";
  const std::string expected = err("invalid type: integer `1`, expected a boolean at line 1 column 158");
  EXPECT_EQ(via_record<std::vector<Market>>(body), expected);
  EXPECT_EQ(one_pass<std::vector<Market>>(body), expected);
  // A null in place of the list is an error and not an empty list. Only an empty array gives one.
  EXPECT_EQ(via_record<std::vector<Market>>("null"),
            err("invalid type: null, expected a sequence at line 1 column 4"));
  // Inside the list a null is no market either. The message names the element type and not the
  // list, as the fault lies in the element.
  EXPECT_EQ(via_record<std::vector<Market>>("[null]"),
            err("invalid type: null, expected struct Market at line 1 column 5"));
}

// ---- The writer on values no answer text can carry

TEST(MarketWriter, NonFiniteFloatsAreNullAndNumberKindsFollowTheSign) {
  // Built by hand, as JSON text has no way to write a NaN or an infinity. Fields not set below
  // keep their defaults, and the check on question near the end relies on that.
  Market m;
  m.id = "1";
  // JSON has no form for the three values set here, so the writer has to give null. In the written
  // value they can't be told from an absent field.
  m.volume24hr = std::numeric_limits<double>::quiet_NaN();
  m.volume1wk = std::numeric_limits<double>::infinity();
  m.volume1mo = -std::numeric_limits<double>::infinity();
  // A zero with its sign set. It is finite, so unlike the three above it has to be written as a
  // number.
  m.volume1yr = -0.0;
  // The smallest and, on the next line, the largest finite double. Both are finite, so they must
  // come through unchanged and not fall under the rule for null.
  m.bestBid = std::numeric_limits<double>::denorm_min();
  m.bestAsk = std::numeric_limits<double>::max();
  // A negative and a non-negative integer, in two fields of the same kind. They are there to show
  // that the JSON kind follows the value.
  m.commentCount = -1;
  m.score = 0;
  const json::Value v = json::to_value(m);
  // All the fields are written, set or not, which is why the lookups below can expect their keys.
  // The ASSERT ends the test on a wrong count, before any pointer from find is dereferenced.
  ASSERT_EQ(v.as_object().size(), 143u);
  EXPECT_TRUE(v.find("volume24hr")->is_null());
  EXPECT_TRUE(v.find("volume1wk")->is_null());
  EXPECT_TRUE(v.find("volume1mo")->is_null());
  // The kind is checked before as_float is called. A zero written as an integer would have lost
  // its sign, and would be a different value to Python.
  EXPECT_EQ(v.find("volume1yr")->kind(), json::Kind::Float);
  // Comparing with -0.0 would prove nothing, since -0.0 == 0.0 holds. The sign bit has to be
  // looked at itself.
  EXPECT_TRUE(std::signbit(v.find("volume1yr")->as_float()));
  // Exact equality is meant here. The double is handed over and not printed and read back, so no
  // rounding is allowed for.
  EXPECT_EQ(v.find("bestBid")->as_float(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(v.find("bestAsk")->as_float(), std::numeric_limits<double>::max());
  // Negative integers are of kind Int and, as the next line shows, zero is of kind UInt, though
  // both fields hold signed numbers. Code that looks at a written integer has to be ready for both
  // kinds.
  EXPECT_EQ(v.find("commentCount")->kind(), json::Kind::Int);
  EXPECT_EQ(v.find("score")->kind(), json::Kind::UInt);
  // The field was never set and is still written as an empty string. A required text has no null
  // form, unlike an optional one.
  EXPECT_EQ(v.find("question")->as_string(), "");  // an empty required text stays a string
  // Writing leaves the record as it was, and writes it the same way again.
  EXPECT_EQ(json::to_value(m), v);
}

// The order in which keys are written is not the order in which the fields are declared: id comes
// first in the array form, but acceptingOrders comes first here.
TEST(MarketWriter, KeysComeInByteOrder) {
  auto m = json::from_body<Market>(with_required(""));
  // An ASSERT, because m is dereferenced on the next line.
  ASSERT_TRUE(m);
  const json::Value v = json::to_value(*m);
  const auto& members = v.as_object();
  // Checked before front and back are taken, which need a list that isn't empty.
  ASSERT_EQ(members.size(), 143u);
  // The first and last keys fix the two ends of the order. The pairs further down cover the places
  // in between where byte order is easy to get wrong.
  EXPECT_EQ(members.front().key, "acceptingOrders");
  EXPECT_EQ(members.back().key, "yAxisValue");
  std::vector<std::string> keys;
  // The keys are copied into strings in the order they are written, and the comparison below works
  // on places in this list.
  for (const auto& mem : members) keys.emplace_back(mem.key);
  // Compares where the two names stand by their iterators. Use it with names that are keys of the
  // record: a name that isn't found gives end(), which counts as standing after all the others.
  auto before = [&](std::string_view a, std::string_view b) {
    return std::find(keys.begin(), keys.end(), a) < std::find(keys.begin(), keys.end(), b);
  };
  // A key that is the start of another comes first. The same rule decides the next two pairs,
  // question before questionID and volume before volume1mo.
  EXPECT_TRUE(before("negRisk", "negRiskMarketId"));
  EXPECT_TRUE(before("question", "questionID"));
  EXPECT_TRUE(before("volume", "volume1mo"));
  // Digits come before capital letters in byte order, so the 2 in volume24hrClob puts it ahead of
  // the A in volumeAmm. Sorting by word or without regard to case could give something else.
  EXPECT_TRUE(before("volume24hrClob", "volumeAmm"));
  // The two names part at their second letter, t before u, so the underscore further along plays
  // no part.
  EXPECT_TRUE(before("startDateIso", "submitted_by"));
  EXPECT_TRUE(before("submitted_by", "tags"));
}

// ---- How the Python classes show the fields

TEST(MarketDescription, PlacesTheFortyFiveAttributes) {
  // The table of fields can be used at compile time. The next line relies on that, so a changed
  // number of fields stops the build and not just the test.
  constexpr auto rows = Market::json_fields();
  static_assert(rows.size() == 143);
  // A set, so that the checks on size and on both ends can show that no place is left empty. Its
  // order also puts the smallest place first and the largest last.
  std::set<int> places;
  std::set<std::string_view> fixed;
  for (const auto& f : rows) {
    // A place of 0 stands for a field without one and is left out. Were it kept, the smallest
    // place would be 0 and not 1.
    if (f.attr_pos) places.insert(f.attr_pos);
    if (f.fixed_key) fixed.insert(f.key);
  }
  // Together with the next two checks this proves that the places are 1 to 45 without a gap: 45
  // different whole numbers, of which the smallest is 1 and the largest 45, leave no room for a
  // missing one.
  EXPECT_EQ(places.size(), 45u);
  EXPECT_EQ(*places.begin(), 1);
  EXPECT_EQ(*places.rbegin(), 45);
  // The whole set is compared, so a field that newly gets a fixed key fails the test just as one
  // that loses it. The list has to be kept in step with the table.
  EXPECT_EQ(fixed, (std::set<std::string_view>{"questionID", "submitted_by", "denomationToken",
                                                "volume24hr", "volume1wk", "volume1mo", "volume1yr"}));
  // Counted from the table and not from a reading, so a changed presence shows up here directly,
  // besides in the cases that depend on it.
  std::size_t required = 0, defaulted = 0;
  for (const auto& f : rows) {
    // A comparison adds 1 when it holds and 0 when it doesn't, so the loop counts the rows of each
    // kind.
    required += f.presence == json::Presence::Required;
    defaulted += f.presence == json::Presence::Defaulted;
  }
  // These four are the members in kRequired. A fifth would make the minimal bodies above fail with
  // a missing field.
  EXPECT_EQ(required, 4u);
  // With the 4 required fields this leaves 143 - 4 - 2 = 137 others, which is the number of nulls
  // in the written minimal market. The 2 match its two empty lists.
  EXPECT_EQ(defaulted, 2u);
  // These texts appear word for word in the reader's messages, such as "expected struct Market
  // with 143 elements", so a change here also changes the expected errors above.
  EXPECT_EQ(json::type_text<Market>(), "struct Market");
  EXPECT_EQ(json::type_text<MarketToken>(), "struct MarketToken");
}

}  // namespace
}  // namespace veltrane::gamma
