/*
 * Maps the parent kind to and from its service name. Reading JSON goes through the same name
 * lookup as direct callers, so both accept the same spellings.
 */
#include "gamma/records/comment.hpp"

#include "json/variant_name.hpp"

namespace veltrane::gamma {

std::string_view parent_entity_type_name(ParentEntityType kind) noexcept {
  switch (kind) {
    case ParentEntityType::Event: return "Event";
    case ParentEntityType::Series: return "Series";
    case ParentEntityType::PerpsAsset: return "PerpsAsset";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case ParentEntityType::Unknown: break;
  }
  return "Unknown";
}

ParentEntityType parent_entity_type_from_name(std::string_view name) noexcept {
  if (name == "Event") return ParentEntityType::Event;
  if (name == "Series") return ParentEntityType::Series;
  if (name == "PerpsAsset") return ParentEntityType::PerpsAsset;
  // "event" in lower case and an empty name both end here.
  return ParentEntityType::Unknown;
}

}  // namespace veltrane::gamma

namespace veltrane::json {

bool Codec<gamma::ParentEntityType>::read(Reader& r, gamma::ParentEntityType& out) {
  return read_variant_name<gamma::ParentEntityType, gamma::parent_entity_type_from_name>(r, out);
}

}  // namespace veltrane::json
