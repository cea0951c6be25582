/*
 * Turns text and socket addresses into PeerAddress values and races non-blocking TCP connects over
 * a list of them. start() orders the list and opens the first attempt; from then on things move
 * when the driver calls on_writable(), on_due() or check(), which lead back into start_next()
 * while addresses remain. next_ marks the first address not yet used up, and attempts_ holds the
 * sockets in flight, oldest first. The race ends in won(), settle() or close(). Nothing here takes
 * a lock, so calls on one Connect must not overlap.
 */
#include "core/connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/cause.hpp"
#include "core/room_mark.hpp"

namespace veltrane::core {

// Any family but AF_INET is written as IPv6, so a default-made PeerAddress reads "[::]". The port
// is left out.
std::string PeerAddress::text() const {
  char buf[INET6_ADDRSTRLEN + 2] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
    return buf;
  }
  buf[0] = '[';
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, buf + 1, sizeof buf - 2);
  std::string out(buf);
  out += ']';
  return out;
}

// Compares field by field, so padding and the unused tail of sockaddr_storage cannot make equal
// addresses differ.
bool PeerAddress::operator==(const PeerAddress& o) const noexcept {
  if (addr.ss_family != o.addr.ss_family) return false;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&o.addr);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.addr);
  return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

std::optional<PeerAddress> parse_address(std::string_view text, int port) noexcept {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  // inet_pton() needs a terminated string, which a string_view does not promise, hence the copy.
  // The size check above leaves room for the zero.
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  PeerAddress p;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&p.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&p.addr);
  if (::inet_pton(AF_INET, buf, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    p.len = sizeof *v4;
    return p;
  }
  if (::inet_pton(AF_INET6, buf, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    p.len = sizeof *v6;
    return p;
  }
  return std::nullopt;
}

std::optional<PeerAddress> peer_address(const sockaddr* a, socklen_t len) noexcept {
  if (a == nullptr) return std::nullopt;
  PeerAddress p;
  // The length is checked before the cast size is copied, so a truncated sockaddr gives nullopt
  // rather than a read past its end.
  if (a->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&p.addr, a, sizeof(sockaddr_in));
    p.len = sizeof(sockaddr_in);
    return p;
  }
  if (a->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&p.addr, a, sizeof(sockaddr_in6));
    p.len = sizeof(sockaddr_in6);
    return p;
  }
  return std::nullopt;
}

std::vector<PeerAddress> parse_addresses(std::string_view list, int port) {
  std::vector<PeerAddress> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (auto p = parse_address(list.substr(0, comma), port)) out.push_back(*p);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<PeerAddress> interleave(const std::vector<PeerAddress>& in) {
  std::vector<PeerAddress> first, other, out;
  out.reserve(in.size());
  // front() is read only inside the loop, so an empty list is fine. Order within a family is kept:
  // 6a, 6b, 6c, 4a comes out as 6a, 4a, 6b, 6c.
  for (const PeerAddress& a : in) (in.front().family() == a.family() ? first : other).push_back(a);
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

void Connect::start(const std::vector<PeerAddress>& addresses, Clock::time_point now, Watcher watcher,
                    std::optional<Clock::time_point> end) {
  // Sockets of an earlier run are ended first, while watcher_ is still the one that was told of
  // them.
  close();
  addresses_ = interleave(addresses);
  attempts_.clear();
  // start_next() is noexcept and pushes at most one attempt per address; reserving here, where a
  // throw is allowed, means its push_back does not allocate.
  attempts_.reserve(addresses_.size());
  watcher_ = watcher;
  end_ = end;
  next_ = 0;
  error_ = resource_errno_ = 0;
  winner_fd_ = -1;
  starved_ = false;
  state_ = State::Connecting;
  // An empty list falls straight through to settle(): Failed, with error_ still 0.
  start_next(now);
}

std::optional<Connect::Clock::time_point> Connect::next_due() const noexcept {
  if (state_ != State::Connecting || next_ >= addresses_.size()) return std::nullopt;
  if (starved_) {
    // Tried again now and then (another call may free a descriptor), and
    // at the latest once the oldest attempt's share is spent.
    Clock::time_point due = starved_retry_ + kStagger;
    if (!attempts_.empty()) due = std::min(due, attempts_.front().share_ends);
    return due;
  }
  return last_began_ + delay_;
}

std::optional<PeerAddress> Connect::last_tried() const noexcept {
  if (last_index_ >= addresses_.size()) return std::nullopt;
  return addresses_[last_index_];
}

Connect::Clock::duration Connect::stagger(Clock::time_point now, std::size_t left) const noexcept {
  if (!end_ || left == 0) return kStagger;
  // With 1 s left, 5 addresses get 200 ms each; 3 would get 333 ms, cut to 250; 20 would get 50
  // ms, raised to 100. An end already past gives a zero share, so 100 ms.
  const Clock::duration share = *end_ > now ? (*end_ - now) / static_cast<long>(left) : Clock::duration::zero();
  return std::clamp<Clock::duration>(share, kShortestStagger, kStagger);
}

void Connect::start_next(Clock::time_point now) noexcept {
  while (state_ == State::Connecting && next_ < addresses_.size()) {
    const std::size_t i = next_;
    const PeerAddress& a = addresses_[i];
    const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0 && is_descriptor_errno(errno) && !attempts_.empty()) {
      // No descriptor for it while others are in flight: the address waits
      // for one of theirs rather than being given up.
      starved_ = true;
      starved_errno_ = errno;
      starved_retry_ = now;
      return;
    }
    // From here the address is used up, whatever becomes of it. The return above leaves next_
    // alone, so the same address is tried again later.
    starved_ = false;
    ++next_;
    last_index_ = i;
    last_began_ = now;
    const std::size_t left = addresses_.size() - i;
    delay_ = stagger(now, left);
    if (fd < 0) {
      fail(i, errno, now);
      continue;
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    // errno is saved at once, since the close() below may overwrite it.
    const int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err != EINPROGRESS) {
      ::close(fd);
      room_freed();
      fail(i, err, now);
      continue;
    }
    // Its share of the time left, as libcurl gives each address: never
    // less than the wait before the next one.
    Clock::time_point share_ends = now + delay_;
    // With 3 s left and 3 addresses, the next one starts after 250 ms but this one's share runs
    // for 1 s. With 500 ms and 10 addresses the share of 50 ms is lifted to the 100 ms delay.
    if (end_ && *end_ > now) share_ends = std::max(share_ends, now + (*end_ - now) / static_cast<long>(left));
    attempts_.push_back(Attempt{fd, i, share_ends});  // room for every address made at start()
    // connect() may succeed at once. The attempt is already in attempts_ because won() looks its
    // socket up there.
    if (rc == 0) {
      won(i);
      return;
    }
    if (watcher_.watch != nullptr) {
      if (const int refused = watcher_.watch(watcher_.arg, watcher_.who, fd); refused != 0) {
        // The watch was not had, so the socket is closed directly rather than through
        // end_attempt(), which would unwatch it.
        attempts_.pop_back();
        ::close(fd);
        room_freed();
        fail(i, refused, now);
        continue;
      }
    }
    return;  // in flight: the next one at next_due(), or when this one fails
  }
  // Reached when the addresses have run out; earlier attempts may still be in flight, and then the
  // state stays Connecting.
  settle();
}

// Attempt `i` failed with `err` (its socket closed already, or never made).
void Connect::fail(std::size_t i, int err, Clock::time_point) noexcept {
  // error_ follows the latest failure, while resource_errno_ keeps the first resource refusal of
  // the run.
  last_index_ = i;
  error_ = err != 0 ? err : ECONNREFUSED;
  if (is_resource_errno(err) && resource_errno_ == 0) resource_errno_ = err;
}

// Once nothing is in flight and nothing left to try: it failed.
void Connect::settle() noexcept {
  if (state_ == State::Connecting && attempts_.empty() && next_ >= addresses_.size()) state_ = State::Failed;
}

void Connect::end_attempt(int fd) noexcept {
  // Unwatched before closing: once closed, the number may be given to a new socket, and a late
  // unwatch would hit that one. The entry in attempts_ is the caller's to remove.
  if (watcher_.unwatch != nullptr) watcher_.unwatch(watcher_.arg, fd);
  ::close(fd);
  room_freed();
}

// `i` is an index into addresses_, not attempts_, and is passed by value, so clearing attempts_
// below does not disturb it. error_ may still hold an earlier address's failure after a success.
void Connect::won(std::size_t i) noexcept {
  for (const Attempt& a : attempts_) {
    if (a.index == i) {
      if (watcher_.unwatch != nullptr) watcher_.unwatch(watcher_.arg, a.fd);
      winner_fd_ = a.fd;
    } else {
      end_attempt(a.fd);  // the others are closed at once
    }
  }
  attempts_.clear();
  winner_ = addresses_[i];
  state_ = State::Connected;
}

void Connect::on_writable(int fd, Clock::time_point now) noexcept {
  if (state_ != State::Connecting) return;
  const auto it = std::find_if(attempts_.begin(), attempts_.end(), [fd](const Attempt& a) { return a.fd == fd; });
  // A wake-up for a socket already ended is ignored.
  if (it == attempts_.end()) return;
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the outcome of a non-blocking connect, and reading it clears it, so the value
  // has to be used here.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    // Writable and no error: connected, unless the wake-up was early
    // (a watch that fired for another reason): a peer is asked for.
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) return won(it->index);
    if (errno != ENOTCONN) err = errno;
    if (err == 0) return;  // still connecting: its driver watches it again
  }
  // The index is copied out because erase() invalidates `it`.
  const std::size_t i = it->index;
  attempts_.erase(it);
  end_attempt(fd);
  fail(i, err, now);
  start_next(now);  // a failure moves on at once
  settle();
}

void Connect::on_due(Clock::time_point now) noexcept {
  if (state_ != State::Connecting) return;
  const auto due = next_due();
  // A call before the due time does nothing, so a driver may wake early.
  if (!due || now < *due) return;
  if (starved_) {
    start_next(now);  // a descriptor may be free again
    // Goes on only if the retry was refused again and the oldest attempt's share is over;
    // otherwise next_due() gives the next time to try.
    if (!starved_ || attempts_.empty() || now < attempts_.front().share_ends) return;
    // The oldest attempt has had its share: given up, its descriptor goes
    // to the next address.
    const Attempt oldest = attempts_.front();
    attempts_.erase(attempts_.begin());
    // The descriptor is released before start_next() below, so that its socket() call can have it.
    end_attempt(oldest.fd);
    fail(oldest.index, ETIMEDOUT, now);
  }
  start_next(now);
}

void Connect::check(Clock::time_point now) noexcept {
  if (state_ != State::Connecting) return;
  pollfd fds[16];
  std::size_t n = 0;
  int ready[16];
  std::size_t got = 0;
  // Polls in batches that fit the stack array: 20 attempts go as 16, then 4. n is set before the
  // `continue`, so a batch with nothing ready is still stepped over.
  for (std::size_t from = 0; from < attempts_.size(); from += n) {
    n = std::min<std::size_t>(16, attempts_.size() - from);
    for (std::size_t k = 0; k < n; ++k) fds[k] = pollfd{attempts_[from + k].fd, POLLOUT, 0};
    if (::poll(fds, n, 0) <= 0) continue;
    // Ready sockets are collected first because on_writable() erases from and adds to attempts_,
    // which would shift the positions being walked. Past 16, the rest are still ready at the next
    // check().
    for (std::size_t k = 0; k < n && got < 16; ++k)
      if (fds[k].revents != 0) ready[got++] = fds[k].fd;
  }
  for (std::size_t k = 0; k < got && state_ == State::Connecting; ++k) on_writable(ready[k], now);
  // Run after the results, so that a failure which has just started the next address has also
  // moved the due time on.
  if (state_ == State::Connecting) on_due(now);
}

int Connect::take() noexcept {
  const int fd = winner_fd_;
  // The caller owns the socket now; a second take() returns -1, though the state stays Connected.
  winner_fd_ = -1;
  return fd;
}

void Connect::close() noexcept {
  // Given up while an address still waited for a descriptor: that refusal
  // is what it met.
  if (state_ == State::Connecting && starved_ && resource_errno_ == 0) resource_errno_ = starved_errno_;
  for (const Attempt& a : attempts_) end_attempt(a.fd);
  attempts_.clear();
  if (winner_fd_ >= 0) {
    ::close(winner_fd_);
    room_freed();
    winner_fd_ = -1;
  }
  if (state_ == State::Connecting) state_ = State::Failed;
  // Cleared last, since end_attempt() above still needs it. A second close() finds nothing to do.
  watcher_ = {};
}

}  // namespace veltrane::core
