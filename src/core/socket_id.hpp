// What a descriptor number names, told apart from whatever took the same
// number later.
//
// libcurl may close a socket of its own without its close callback (a
// connect attempt it gives up on), and the number may name another
// thread's file or socket the next moment. Whatever remembers a number
// remembers this identity beside it, and acts on the number only while the
// two still agree.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>

namespace veltrane::core {

#ifndef SO_COOKIE
inline constexpr int kSoCookie = 57;  // Linux's number, older headers lack it
#else
inline constexpr int kSoCookie = SO_COOKIE;
#endif

// The kernel's cookie of the socket `fd` names (unique for the system's
// uptime); where a kernel has none, its inode in the socket file system,
// tagged so that the two kinds never compare equal. 0 when `fd` names no
// socket (closed, or a file).
inline std::uint64_t socket_identity(int fd) noexcept {
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, kSoCookie, &cookie, &len) == 0 && len == sizeof cookie && cookie != 0)
    return cookie;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_ino) | (std::uint64_t{1} << 63);
}

}  // namespace veltrane::core
