// The text-backed enumerations of the second-generation feed rows: the side
// of a trade, the side of an activity row and the kind of an activity row.
// A text that equals one of the enumeration's named texts exactly (byte for
// byte, case included, no trimming) is that named value; any other text is
// kept as it came, so a row never fails because of what the service says
// there, and the value always gives back the text it was made from.
//
//   v2::TradeSide s = v2::parse_trade_side("sell");  // kept: "sell"
//   s.text();                                        // "sell"
//   v2::parse_trade_side("SELL").named();            // TradeSideName::SELL
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::data::v2 {

// A named value of `Traits::Named` or a kept text. `Traits::texts[i]` is the
// text of the named value i.
template <class Traits>
class TextEnum {
 public:
  using Named = typename Traits::Named;

  // The value of the empty text, as the parser makes it.
  TextEnum() : TextEnum(parse(std::string_view{})) {}

  // Never fails: a named text gives its value, any other its own copy.
  static TextEnum parse(std::string_view text) {
    // Same length first: only texts of that length are compared.
    for (std::size_t i = 0; i < Traits::texts.size(); ++i)
      if (Traits::texts[i].size() == text.size() && Traits::texts[i] == text)
        return TextEnum(static_cast<Named>(i));
    TextEnum kept(std::nullopt);
    kept.kept_.assign(text);
    return kept;
  }

  // The named value, or nullopt for a kept text.
  std::optional<Named> named() const noexcept { return named_; }
  bool is_kept() const noexcept { return !named_.has_value(); }
  // The named value's text, or the kept text unchanged.
  std::string_view text() const noexcept {
    return named_ ? Traits::texts[static_cast<std::size_t>(*named_)] : std::string_view(kept_);
  }

  friend bool operator==(const TextEnum&, const TextEnum&) = default;

 private:
  explicit TextEnum(std::optional<Named> named) noexcept : named_(named) {}

  std::optional<Named> named_;
  std::string kept_;  // empty for a named value
};

enum class TradeSideName : std::uint8_t { BUY, SELL };
enum class ActivitySideName : std::uint8_t { BUY, SELL, IN, OUT, EMPTY };
enum class V2ActivityTypeName : std::uint8_t {
  TRADE,
  SPLIT,
  MERGE,
  REDEEM,
  REWARD,
  CONVERSION,
  DEPOSIT,
  WITHDRAWAL,
  YIELD,
  MAKER_REBATE,
  REFERRAL_REWARD,
  TAKER_REBATE,
  TIP,
};

struct TradeSideTraits {
  using Named = TradeSideName;
  static constexpr std::array<std::string_view, 2> texts = {"BUY", "SELL"};
};
// The empty text is a named value here, not a kept text.
struct ActivitySideTraits {
  using Named = ActivitySideName;
  static constexpr std::array<std::string_view, 5> texts = {"BUY", "SELL", "IN", "OUT", ""};
};
struct V2ActivityTypeTraits {
  using Named = V2ActivityTypeName;
  static constexpr std::array<std::string_view, 13> texts = {
      "TRADE",   "SPLIT",      "MERGE", "REDEEM",       "REWARD",          "CONVERSION",
      "DEPOSIT", "WITHDRAWAL", "YIELD", "MAKER_REBATE", "REFERRAL_REWARD", "TAKER_REBATE",
      "TIP",
  };
};

using TradeSide = TextEnum<TradeSideTraits>;
using ActivitySide = TextEnum<ActivitySideTraits>;
using V2ActivityType = TextEnum<V2ActivityTypeTraits>;

TradeSide parse_trade_side(std::string_view text);
ActivitySide parse_activity_side(std::string_view text);
V2ActivityType parse_v2_activity_type(std::string_view text);

}  // namespace veltrane::data::v2

namespace veltrane::json {

// Read as a JSON string (anything else, null included, is "invalid type:
// <found>, expected a string"), its decoded text parsed; written as the
// value's text.
template <class Traits>
struct Codec<data::v2::TextEnum<Traits>> {
  using E = data::v2::TextEnum<Traits>;
  static bool read(Reader& r, E& out) {
    std::string_view text;
    if (!r.read_str(text)) return false;
    out = E::parse(text);
    return true;
  }
  static Value write(const E& v) { return Value::string(v.text()); }
  // The written value is the text itself, whatever it names.
  static bool read_value(Reader& r, Value& out) {
    std::string_view text;
    if (!r.read_str(text)) return false;
    out.set_string(text);
    return true;
  }
};

}  // namespace veltrane::json
