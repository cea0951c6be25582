/*
 * Hands catalogue error answers and built requests on to shared code.
 */
#include "gamma/send.hpp"

namespace veltrane::gamma {

core::CoreError gamma_error_from_response(core::Response&& answer) {
  return core::core_error_from_response(std::move(answer));
}

GammaResult<json::Value> gamma_send_value_built(
    std::expected<core::Request, core::CoreError> request, core::ValueReader read) {
  // Not a coroutine itself: send_built's frame takes over the request.
  return detail::send_built(std::move(request), read);
}

}  // namespace veltrane::gamma
