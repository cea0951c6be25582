// The catalogue record classes, made from the records' descriptions
// (gamma/records/*.hpp). Each instance holds the JSON object that the
// catalogue writers produce, with the service's camelCase keys.
//
// `MarketToken`, `SeriesInfo`, `CommentProfile`, `CommentReaction`,
// `CommentPosition`, `Cursor`, `SearchProfile` and `UserInfo` describe
// objects that only occur nested inside another record (they reach Python as
// dicts); they are registered like the others, and no method returns them.
#pragma once

#include "bindings/record.hpp"
#include "gamma/records/comment.hpp"
#include "gamma/records/event.hpp"
#include "gamma/records/market.hpp"
#include "gamma/records/misc.hpp"
#include "gamma/records/profile.hpp"
#include "gamma/records/search.hpp"
#include "gamma/records/series.hpp"
#include "gamma/records/sports.hpp"
#include "gamma/records/tag.hpp"
