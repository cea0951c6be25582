/*
 * Sorts errno values, probes for free descriptors and builds the HttpError that tells a request's
 * failure. failure_errno settles on one errno, 0 meaning no local shortage was seen, and set_cause
 * writes an errno and its text into an error. No state is kept between calls.
 */
#include "core/cause.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/url.hpp"

namespace veltrane::core {

bool is_resource_errno(int err) noexcept {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN;
}

bool is_descriptor_errno(int err) noexcept { return err == EMFILE || err == ENFILE; }

HttpError request_error(HttpError::Kind kind, const std::string& url, int code, std::string detail) {
  return HttpError{kind, redact_userinfo(url), code, std::move(detail)};
}

// The text is made first: should it throw for want of memory, cause_errno is still unchanged.
void set_cause(HttpError& error, int err) {
  error.cause = std::generic_category().message(err);
  error.cause_errno = err;
}

HttpError no_memory_error(HttpError::Kind kind, const std::string& url, int code) noexcept {
  try {
    HttpError error = request_error(kind, url, code, {});
    set_cause(error, ENOMEM);
    return error;
  } catch (...) {
    // Sets only plain numbers and the kind, so nothing here allocates again.
    HttpError error;
    error.kind = kind;
    error.curl_code = code;
    error.cause_errno = ENOMEM;
    return error;
  }
}

int lookup_descriptors_refused() noexcept {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  const int third = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
  // Read before the closes below, which may overwrite errno.
  const int err = third < 0 ? errno : 0;
  if (third >= 0) ::close(third);
  ::close(pair[0]);
  ::close(pair[1]);
  return err;
}

int failure_errno(int seen, CURLcode rc, const char* errbuf, bool allocations_failed) noexcept {
  // What a callback saw wins over any guess from `rc`: EMFILE seen stays EMFILE even if
  // allocations failed too.
  if (seen != 0) return seen;
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    // libcurl's threaded lookup writes this when it could not start: its
    // allocations, its pair of descriptors (asked for just before, see
    // lookup_descriptors_refused) or its thread.
    constexpr std::string_view kNoThread = "getaddrinfo() thread failed to start";
    if (errbuf != nullptr && std::string_view(errbuf).starts_with(kNoThread))
      return allocations_failed ? ENOMEM : EAGAIN;
  }
  return allocations_failed ? ENOMEM : 0;
}

}  // namespace veltrane::core
