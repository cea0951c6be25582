#include "gamma/send.hpp"

namespace veltrane::gamma {

core::CoreError gamma_error_from_response(core::Response&& answer) {
  return core::core_error_from_response(std::move(answer));
}

}  // namespace veltrane::gamma
