/*
 * Builds an HttpClient from its settings, or derives one from another client with a new base URL.
 * Either way a failed step returns its error before any client exists.
 */
#include "core/client.hpp"

namespace veltrane::core {

std::expected<HttpClient, CoreError> http_client_new(ClientConfig config) {
  TransportConfig tc;
  tc.timeout_ms = config.timeout_ms;
  tc.pool_size = config.pool_size;
  tc.proxies = ProxySettings::from_environment();
  auto transport = Transport::create(std::move(tc));
  if (!transport) return std::unexpected(CoreError(std::move(transport.error())));

  auto base = ParsedUrl::parse(config.base_url);
  if (!base) return std::unexpected(CoreError(base.error()));  // the pool built above is released here

  std::shared_ptr<Semaphore> semaphore;
  // Unset leaves the pointer null, meaning no limit; a 0 counts as set and reaches create.
  if (config.max_concurrent) semaphore = Semaphore::create(*config.max_concurrent);

  return HttpClient(std::move(*base), std::move(*transport), std::move(config.rate_limiter), config.retry,
                    std::move(semaphore));
}

std::expected<HttpClient, CoreError> http_client_with_base_url(const HttpClient& client, std::string_view url) {
  auto base = ParsedUrl::parse(url);
  if (!base) return std::unexpected(CoreError(base.error()));
  // The shared_ptrs are copied, so both clients draw on the same objects.
  return HttpClient(std::move(*base), client.transport(), client.rate_limiter(), client.retry(), client.semaphore());
}

}  // namespace veltrane::core
