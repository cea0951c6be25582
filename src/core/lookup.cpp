#include "core/lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/fork_lock.hpp"
#include "core/room_mark.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace {

using Clock = std::chrono::steady_clock;

// ---- what a failed getaddrinfo was refused -------------------------------------------------
//
// Seen with glibc 2.36 (Debian 12, "hosts: files dns"), every descriptor
// taken, for "localhost" and the machine's own name (both in /etc/hosts)
// and for a name that does not exist alike:
// - before the process has read /etc/nsswitch.conf (its first lookups):
//   EAI_NONAME, the code of a name that does not exist, with errno EMFILE.
//   It repeats until a lookup gets its descriptors, and does not stick.
// - afterwards: EAI_SYSTEM with errno EMFILE (/etc/hosts cannot be opened,
//   so the DNS source is asked too, and its socket cannot be made).
// With one descriptor free every lookup works (each step closes its file
// before the next opens one), and a name that does not exist gives
// EAI_NONAME with errno 0; a malformed name ("a..b") EAI_NONAME with
// EMSGSIZE, refused or not. So EAI_NONAME (or any other failure) with errno
// EMFILE or ENFILE is a refusal, not an answer; errno is cleared first, so
// that only this lookup's own steps can have set it.
int refusal(int rc, int err) noexcept {
  if (rc == EAI_SYSTEM) return err;
  if (rc == EAI_MEMORY) return ENOMEM;
  return err == EMFILE || err == ENFILE ? err : 0;
}

bool same_host(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool listed(std::string_view list, std::string_view item) noexcept {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// "addr1,addr2" in the order given, IPv6 in brackets, each address once.
// Throws std::bad_alloc.
std::string address_list(const addrinfo* list) {
  std::string out;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN + 2];
    std::string_view item;
    if (p->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      item = text;
    } else if (p->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      text[0] = '[';
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text + 1, sizeof text - 2) == nullptr) continue;
      const std::size_t n = std::char_traits<char>::length(text);
      text[n] = ']';
      item = std::string_view(text, n + 1);
    } else {
      continue;
    }
    if (listed(out, item)) continue;
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Throws std::bad_alloc.
std::string make_entry(std::string_view host, int port, std::string_view addresses) {
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  const std::string_view port_text(digits, ec == std::errc() ? end - digits : 0);
  std::string entry;
  entry.reserve(host.size() + port_text.size() + addresses.size() + 3);
  entry += '+';
  entry += host;
  entry += ':';
  entry += port_text;
  entry += ':';
  entry += addresses;
  return entry;
}

// ---- the cache ------------------------------------------------------------------------------
//
// A few hundred slots searched in a line: a process talks to a handful of
// hosts, which a line finds sooner than a hash does. Lookup threads write
// it, callers read it; a forked child may inherit it half changed by a
// thread it does not have. A change is therefore flagged while it is made:
// the child keeps a table no thread was changing (its addresses hold there
// too) and leaves any other one as it is, unfreed, for a new one.

struct Slot {
  std::string host;
  int port = 0;
  std::string addresses;
  Clock::time_point made;
};

class Cache {
 public:
  std::optional<std::string> find(std::string_view host, int port) noexcept {
    try {
      std::lock_guard lock(mutex_);
      renew();
      for (const Slot& s : slots_) {
        if (s.port != port || !same_host(s.host, host)) continue;
        if (Clock::now() - s.made >= std::chrono::seconds(kLookupCacheSeconds)) return std::nullopt;
        return make_entry(host, port, s.addresses);
      }
    } catch (...) {
      // No memory for the copy: looked up again instead.
    }
    return std::nullopt;
  }

  // Throws std::bad_alloc, the table then left as it was.
  void store(std::string_view host, int port, std::string_view addresses) {
    Slot fresh{std::string(host), port, std::string(addresses), Clock::now()};
    std::lock_guard lock(mutex_);
    renew();
    Changing changing(changing_);
    for (Slot& s : slots_)
      if (s.port == port && same_host(s.host, host)) {
        s = std::move(fresh);
        return;
      }
    if (slots_.size() < kLookupCacheSize) {
      slots_.push_back(std::move(fresh));
      return;
    }
    *std::min_element(slots_.begin(), slots_.end(),
                      [](const Slot& a, const Slot& b) { return a.made < b.made; }) = std::move(fresh);
  }

 private:
  // Marks a change in progress, as a fork would see it: set before the
  // change's first store, cleared after its last.
  struct Changing {
    explicit Changing(std::atomic<bool>& f) noexcept : flag(f) {
      flag.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ~Changing() { flag.store(false, std::memory_order_release); }
    std::atomic<bool>& flag;
  };

  // Under the lock, first in a new fork generation.
  void renew() noexcept {
    const std::uint64_t now = fork_generation();
    if (generation_ == now) return;
    if (changing_.load(std::memory_order_acquire)) {
      Changing changing(changing_);
      new (&slots_) std::vector<Slot>();  // the old one is overwritten, never freed
    }
    generation_ = now;
  }

  ForkFreshLock<std::mutex> mutex_;
  std::vector<Slot> slots_;
  std::uint64_t generation_ = fork_generation();
  std::atomic<bool> changing_{false};
};

// Never destroyed: a detached lookup may still use it while the process exits.
union CacheStorage {
  CacheStorage() : cache() {}
  ~CacheStorage() {}
  Cache cache;
};
CacheStorage g_storage;

// ---- one lookup -----------------------------------------------------------------------------

LookupResult look_up(const std::string& host, int port) noexcept {
  LookupResult result;
  char service[16];
  const auto [end, ec] = std::to_chars(service, service + sizeof service - 1, port);
  *(ec == std::errc() ? end : service) = '\0';
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), service, &hints, &list);
  const int err = errno;
  if (rc != 0) {
    result.refused = refusal(rc, err);
    return result;
  }
  try {
    const std::string addresses = address_list(list);
    if (!addresses.empty()) {
      result.entry = make_entry(host, port, addresses);
      result.found = true;
      try {
        g_storage.cache.store(host, port, addresses);
      } catch (...) {
        // Not kept: the next call looks it up again.
      }
    }
  } catch (...) {
    result = LookupResult{};
    result.refused = ENOMEM;
  }
  ::freeaddrinfo(list);
  return result;
}

// A lookup in flight, shared by its thread and the call that started it
// until that call has handed `done` over (only once the thread exists):
// whichever of the two lets go last frees it.
struct Job {
  std::string host;
  int port = 0;
  std::move_only_function<void(LookupResult)> done;
  std::atomic<bool> handed{false};
  std::atomic<int> holders{2};

  void let_go() noexcept {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

void run(Job* job) noexcept {
  LookupResult result;
  // The C++ runtime's thread-local state, made now from memory this thread
  // can have: later, glibc would end the process if it could not.
  if (!prepare_thread_storage())
    result.refused = ENOMEM;
  else
    result = look_up(job->host, job->port);
  room_freed();
  job->handed.wait(false, std::memory_order_acquire);
  {
    // Destroyed here, on the lookup's own thread, with what it holds.
    auto done = std::move(job->done);
    done(std::move(result));
  }
  job->let_go();
}

}  // namespace

std::optional<std::string> cached_lookup(std::string_view host, int port) noexcept {
  return g_storage.cache.find(host, port);
}

int start_lookup(std::string host, int port, std::move_only_function<void(LookupResult)>& done) noexcept {
  Job* job = new (std::nothrow) Job;
  if (job == nullptr) return ENOMEM;
  job->host = std::move(host);
  job->port = port;
  try {
    std::thread([job]() noexcept { run(job); }).detach();
  } catch (const std::system_error& e) {
    delete job;
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (...) {
    delete job;
    return ENOMEM;  // the thread's start-up state
  }
  job->done = std::move(done);
  job->handed.store(true, std::memory_order_release);
  job->handed.notify_one();
  job->let_go();
  return 0;
}

}  // namespace veltrane::core
