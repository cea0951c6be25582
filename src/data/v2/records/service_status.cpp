/*
 * Reads the status tree, or one of three of its parts alone, through json::read_one.
 */
#include "data/v2/records/service_status.hpp"

#include <utility>

namespace veltrane::data::v2 {

// This single call fills both nested parts too; the readers below serve callers holding just a
// part.
std::expected<ServiceStatus, json::Error> read_service_status(json::Reader& r) {
  return json::read_one<ServiceStatus>(r);
}

std::expected<IngestionFreshness, json::Error> read_ingestion_freshness(json::Reader& r) {
  return json::read_one<IngestionFreshness>(r);
}

std::expected<ServingFreshness, json::Error> read_serving_freshness(json::Reader& r) {
  return json::read_one<ServingFreshness>(r);
}

std::expected<ServingMechanism, json::Error> read_serving_mechanism(json::Reader& r) {
  return json::read_one<ServingMechanism>(r);
}

}  // namespace veltrane::data::v2
