// The catalogue's two series records: the summary nested in every event
// (SeriesInfo) and the full series of the series routes (SeriesData), which
// holds whole events.
//
// Event and SeriesData hold each other's kin: an event lists SeriesInfo
// summaries, a SeriesData lists events. This header therefore has two parts
// with guards of their own: SeriesInfo, which needs nothing, and SeriesData,
// which needs Event complete. event.hpp includes it once for SeriesInfo
// alone (with VELTRANE_GAMMA_EVENT_PENDING set) and once more after Event;
// either header may be included first.

// ---- SeriesInfo --------------------------------------------------------------------
#ifndef VELTRANE_GAMMA_SERIES_INFO
#define VELTRANE_GAMMA_SERIES_INFO

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace veltrane::gamma {

// A series as an event carries it. Members are named by their keys ("new"
// is a keyword: new_). Dates and user fields stay the texts the
// service sent. `competitive` is a text here (a float in Event).
struct SeriesInfo {
  std::string id;
  std::string slug;
  std::string title;
  std::optional<std::string> ticker;
  std::optional<std::string> seriesType;
  std::optional<std::string> recurrence;
  std::optional<std::string> image;
  std::optional<std::string> icon;
  std::optional<std::string> layout;
  std::optional<bool> active;
  std::optional<bool> closed;
  std::optional<bool> archived;
  std::optional<bool> new_;
  std::optional<bool> featured;
  std::optional<bool> restricted;
  std::optional<std::string> publishedAt;
  std::optional<std::string> createdBy;
  std::optional<std::string> updatedBy;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<bool> commentsEnabled;
  std::optional<std::string> competitive;
  std::optional<double> volume24hr;
  std::optional<std::string> startDate;
  std::optional<std::int64_t> commentCount;
  std::optional<bool> requiresTranslation;

  static constexpr std::string_view json_name = "SeriesInfo";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  // The Python class shows 13 of the 26 fields; the rest reach Python
  // through to_dict and str.
  static constexpr auto json_fields() {
    using S = SeriesInfo;
    return std::array{
        json::field<&S::id>("id").at(1),
        json::field<&S::slug>("slug").at(2),
        json::field<&S::title>("title").at(3),
        json::field<&S::ticker>("ticker").at(4),
        json::field<&S::seriesType>("seriesType").at(5),
        json::field<&S::recurrence>("recurrence").at(6),
        json::field<&S::image>("image").at(7),
        json::field<&S::icon>("icon").at(8),
        json::field<&S::layout>("layout"),
        json::field<&S::active>("active").at(9),
        json::field<&S::closed>("closed").at(10),
        json::field<&S::archived>("archived").at(11),
        json::field<&S::new_>("new"),
        json::field<&S::featured>("featured"),
        json::field<&S::restricted>("restricted"),
        json::field<&S::publishedAt>("publishedAt"),
        json::field<&S::createdBy>("createdBy"),
        json::field<&S::updatedBy>("updatedBy"),
        json::field<&S::createdAt>("createdAt"),
        json::field<&S::updatedAt>("updatedAt"),
        json::field<&S::commentsEnabled>("commentsEnabled"),
        json::field<&S::competitive>("competitive"),
        // The lookup rule would reach the key too; the attribute reads it
        // and nothing else.
        json::field<&S::volume24hr>("volume24hr").fixed("volume_24hr").at(12),
        json::field<&S::startDate>("startDate"),
        json::field<&S::commentCount>("commentCount").at(13),
        json::field<&S::requiresTranslation>("requiresTranslation"),
    };
  }
};

}  // namespace veltrane::gamma

#endif  // VELTRANE_GAMMA_SERIES_INFO

// ---- SeriesData --------------------------------------------------------------------
#if !defined(VELTRANE_GAMMA_EVENT_PENDING) && !defined(VELTRANE_GAMMA_SERIES_DATA)
#define VELTRANE_GAMMA_SERIES_DATA

#include "gamma/records/event.hpp"

namespace veltrane::gamma {

// A series as the series routes answer it, with its events in full. The
// three flags are plain booleans: absent or null fails the record. `tags`
// are plain texts, not tag records; `competitive` is a text.
struct SeriesData {
  std::string id;
  std::string slug;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> image;
  std::optional<std::string> icon;
  bool active = false;
  bool closed = false;
  bool archived = false;
  std::vector<std::string> tags;
  std::optional<double> volume;
  std::optional<double> liquidity;
  std::vector<Event> events;
  std::optional<std::string> competitive;

  static constexpr std::string_view json_name = "SeriesData";
  static constexpr json::RecordOptions json_options{.naming = json::Naming::SnakeCase,
                                                    .skipped_number_eof = true};
  static constexpr auto json_fields() {
    using S = SeriesData;
    return std::array{
        json::field<&S::id>("id"),
        json::field<&S::slug>("slug"),
        json::field<&S::title>("title"),
        json::field<&S::description>("description"),
        json::field<&S::image>("image"),
        json::field<&S::icon>("icon"),
        json::field<&S::active>("active"),
        json::field<&S::closed>("closed"),
        json::field<&S::archived>("archived"),
        // Both lists may be left out (empty); a short array form takes them
        // as empty and fails at the next member.
        json::field<&S::tags>("tags", json::Presence::Defaulted),
        json::field<&S::volume>("volume"),
        json::field<&S::liquidity>("liquidity"),
        json::field<&S::events>("events", json::Presence::Defaulted),
        json::field<&S::competitive>("competitive"),
    };
  }
};

}  // namespace veltrane::gamma

#endif  // SeriesData
