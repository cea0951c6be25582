// The two envelopes every second-generation answer comes in: a paged route
// answers with a `Page` (its rows and the `Pagination` that carries the
// next cursor), every other route with an `Envelope` (one member `data`).
// Both are plain record descriptions, so they are read in one pass straight
// into the rows, in object or array form, with the reading rules of every
// other record ("struct Page with 2 elements", "missing field `data`", ...).
//
//   auto page = json::from_body<v2::Page<v2::Trade>>(body);
//   auto stats = json::from_body<v2::Envelope<std::optional<v2::UserStats>>>(body);
//
// An envelope whose payload is optional takes an absent `data` and a null
// one as no record; every other envelope requires it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace veltrane::data::v2 {

// Paging state, read in the order of its array form; its Python class lists
// the attributes alphabetically, as the object keeps its keys. A cursor is
// opaque: never parsed or trimmed, and the empty text is a cursor like any
// other; only its absence (or null) ends a walk.
struct Pagination {
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  bool has_more = false;
  std::optional<std::string> next_cursor;

  static constexpr std::string_view json_name = "Pagination";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Pagination::limit>("limit").at(2),
        json::field<&Pagination::offset>("offset").at(4),
        json::field<&Pagination::has_more>("has_more").at(1),
        json::field<&Pagination::next_cursor>("next_cursor").at(3),
    };
  }
};

template <class Row>
struct Page {
  std::vector<Row> data;
  Pagination pagination;

  static constexpr std::string_view json_name = "Page";
  static constexpr auto json_fields() {
    return std::array{
        json::field<&Page::data>("data"),
        json::field<&Page::pagination>("pagination"),
    };
  }
};

template <class Payload>
struct Envelope {
  Payload data;

  static constexpr std::string_view json_name = "Envelope";
  static constexpr auto json_fields() { return std::array{json::field<&Envelope::data>("data")}; }
};

// The pagination of a page read as a JSON value (json::value_from_text of a
// Page): its next cursor, or none. The value is the one the reader made, so
// the member is there with a string or null.
std::optional<std::string> next_cursor_of(const json::Value& page);

// The pagination as the Python layer shows it: an object with `limit`,
// `offset`, `has_more` and `next_cursor` (null when none).
json::Value write_pagination(Pagination pagination);

}  // namespace veltrane::data::v2
