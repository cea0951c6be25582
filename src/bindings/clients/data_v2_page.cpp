// Pages of the second-generation routes and their iterators.
#include "bindings/registry.hpp"

namespace veltrane::bindings {

ClassGroup data_v2_page_classes() { return {}; }

}  // namespace veltrane::bindings
