// The second-generation trading-data client classes of the submodule `v2`.
#include "bindings/registry.hpp"

namespace veltrane::bindings {

ClassGroup data_v2_client_classes() { return {}; }

}  // namespace veltrane::bindings
