#include "core/lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <idn2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <list>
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
#include "core/fork_generation.hpp"

namespace veltrane::core {

namespace {

using Clock = std::chrono::steady_clock;

// Added to the clock that ages cached lookups (advance_lookup_clock).
std::atomic<Clock::rep> g_clock_shift{0};
Clock::time_point now() noexcept { return Clock::now() + Clock::duration(g_clock_shift.load(std::memory_order_relaxed)); }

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
// EMSGSIZE, refused or not.
//
// An allocation that fails inside the lookup, for a name in /etc/hosts,
// gives EAI_MEMORY or, as often, EAI_NONAME, always with errno ENOMEM
// (glibc 2.36 and 2.41 alike): the hosts file could not be read, and the
// DNS source, asked instead, knows no such name. A lookup that got by
// without the memory leaves errno ENOMEM too, but succeeds.
//
// So any failure with errno EMFILE, ENFILE or ENOMEM is a refusal, not an
// answer; errno is cleared first, so that only this lookup's own steps can
// have set it.
int refusal(int rc, int err) noexcept {
  if (rc == EAI_SYSTEM) return err;
  if (rc == EAI_MEMORY) return ENOMEM;
  return err == EMFILE || err == ENFILE || err == ENOMEM ? err : 0;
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
  std::optional<std::string> find(std::string_view host, int port, Clock::time_point* made) noexcept {
    try {
      std::lock_guard lock(mutex_);
      renew();
      for (const Slot& s : slots_) {
        if (s.port != port || !same_host(s.host, host)) continue;
        if (!lookup_fresh(s.made)) return std::nullopt;
        if (made != nullptr) *made = s.made;
        return make_entry(host, port, s.addresses);
      }
    } catch (...) {
      // No memory for the copy: looked up again instead.
    }
    return std::nullopt;
  }

  // Throws std::bad_alloc, the table then left as it was.
  void store(std::string_view host, int port, std::string_view addresses, Clock::time_point made) {
    Slot fresh{std::string(host), port, std::string(addresses), made};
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

// ---- one lookup ----------------------------------------------------------------------------

// The family libcurl asks for: any, unless no IPv6 socket can be made here
// (libcurl's own test, made once). A socket refused for want of a resource
// says nothing of IPv6: asked again next time.
int lookup_family() noexcept {
  static std::atomic<int> known{-1};
  if (const int k = known.load(std::memory_order_relaxed); k >= 0) return k;
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    known.store(AF_UNSPEC, std::memory_order_relaxed);
    return AF_UNSPEC;
  }
  const int err = errno;
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return AF_UNSPEC;
  known.store(AF_INET, std::memory_order_relaxed);
  return AF_INET;
}

LookupResult look_up(const std::string& host, int port) noexcept {
  LookupResult result;
  char service[16];
  const auto [end, ec] = std::to_chars(service, service + sizeof service - 1, port);
  *(ec == std::errc() ? end : service) = '\0';
  addrinfo hints{};
  hints.ai_family = lookup_family();
  hints.ai_socktype = SOCK_STREAM;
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
      result.made = now();
      try {
        g_storage.cache.store(host, port, addresses, result.made);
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

// ---- the pool -------------------------------------------------------------------------------
//
// One per fork generation: a forked child has none of its parent's lookup
// threads, so it starts a pool of its own and leaves the parent's as it
// was, unfreed (its lock may be held by a thread the child does not have).

using Done = std::move_only_function<void(LookupResult)>;

struct Waiter {
  LookupWait wait = 0;
  Done done;
};

// A lookup of one name and port: queued until a thread begins it, then
// running; the calls that wait for it.
struct Job {
  std::string host;
  int port = 0;
  bool begun = false;
  // The errno of a thread the system refused that would have begun it: why
  // it still waits, should its calls' time-outs run out first.
  int refused = 0;
  std::vector<Waiter> waiters;
};

// Hands `result` to each of `waiters`, on this thread, and destroys what
// they hold here.
void answer(std::vector<Waiter>& waiters, const LookupResult& result) noexcept {
  for (Waiter& w : waiters) {
    LookupResult own;
    try {
      own = result;
    } catch (...) {
      own = LookupResult{};
      own.refused = ENOMEM;  // no memory for its copy of the entry
    }
    w.done(std::move(own));
  }
  waiters.clear();
}

class Pool {
 public:
  explicit Pool(std::uint64_t generation) noexcept : generation_(generation) {}
  std::uint64_t generation() const noexcept { return generation_; }

  int start(std::string host, int port, Done& done, LookupWait* wait) noexcept {
    std::unique_lock lock(mutex_);
    const LookupWait id = next_wait_++;
    auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
      return j.port == port && same_host(j.host, host);
    });
    const bool joined = job != jobs_.end();
    try {
      if (!joined) {
        jobs_.emplace_back();
        job = std::prev(jobs_.end());
        job->host = std::move(host);
        job->port = port;
      }
      job->waiters.emplace_back();
    } catch (...) {
      if (!joined && job != jobs_.end() && job->waiters.empty()) jobs_.erase(job);
      return ENOMEM;
    }
    if (!joined) {
      ++queued_;
      if (queued_ > idle_ && threads_ < kLookupThreads) {
        if (const int err = start_thread(); err != 0) {
          if (threads_ == 0) {
            // No thread will ever take it: refused.
            jobs_.erase(job);
            --queued_;
            return err;
          }
          // A running thread takes it once its lookups before are done;
          // should that be too late, the refusal is why.
          job->refused = err;
        }
      }
      cv_.notify_one();
    }
    job->waiters.back().wait = id;
    job->waiters.back().done = std::move(done);
    if (wait != nullptr) *wait = id;
    return 0;
  }

  bool leave(LookupWait wait, int* refused) noexcept {
    if (refused != nullptr) *refused = 0;
    Done gone;  // destroyed once the lock is let go
    {
      std::lock_guard lock(mutex_);
      for (auto job = jobs_.begin(); job != jobs_.end(); ++job) {
        auto w = std::find_if(job->waiters.begin(), job->waiters.end(),
                              [&](const Waiter& x) { return x.wait == wait; });
        if (w == job->waiters.end()) continue;
        gone = std::move(w->done);
        job->waiters.erase(w);
        if (refused != nullptr && !job->begun) *refused = job->refused;
        if (!job->begun && job->waiters.empty()) {
          hand_on_refusal(job);
          jobs_.erase(job);
          --queued_;
        }
        return true;
      }
    }
    return false;
  }

 private:
  // Under the lock. 0, or the errno of the refusal.
  int start_thread() noexcept {
    try {
      SignalsHeldForStart held;
      std::thread([this]() noexcept { serve(); }).detach();
    } catch (const std::system_error& e) {
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (...) {
      return ENOMEM;  // the thread's start-up state
    }
    ++threads_;
    return 0;
  }

  // Under the lock, as `from` is begun or dropped: the thread refused for it
  // is still missing, and the lookup that thread would now begin is the
  // next one waiting without a refusal of its own; it takes the refusal
  // over. Not once the pool has reached its bound: then the lookups wait
  // behind the bound, not behind the refusal.
  void hand_on_refusal(std::list<Job>::iterator from) noexcept {
    const int err = std::exchange(from->refused, 0);
    if (err == 0 || threads_ >= kLookupThreads) return;
    const auto next = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
      return &j != &*from && !j.begun && j.refused == 0;
    });
    if (next != jobs_.end()) next->refused = err;
  }

  // Under the lock: the first lookup no thread has begun.
  std::list<Job>::iterator next_queued() noexcept {
    if (queued_ == 0) return jobs_.end();
    return std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.begun; });
  }

  void serve() noexcept {
    // The C++ runtime's thread-local state, made now from memory this
    // thread can have: later, glibc would end the process if it could not.
    const bool storage = prepare_thread_storage();
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto job = next_queued();
      if (job == jobs_.end()) {
        ++idle_;
        const bool more = cv_.wait_for(lock, std::chrono::seconds(kLookupIdleSeconds),
                                       [&] { return queued_ > 0; });
        --idle_;
        if (more) continue;
        --threads_;
        return;
      }
      job->begun = true;
      --queued_;
      hand_on_refusal(job);
      lock.unlock();
      // The job's name and port never change, and only this thread
      // removes a begun job: read here without the lock.
      LookupResult result;
      if (storage) {
        result = look_up(job->host, job->port);
      } else {
        result.refused = ENOMEM;
      }
      room_freed();
      lock.lock();
      std::vector<Waiter> waiters = std::move(job->waiters);
      jobs_.erase(job);
      lock.unlock();
      answer(waiters, result);
      lock.lock();
      if (!storage) {
        // This thread cannot look names up: it ends, and when it was the
        // last, what no thread will take fails as memory now.
        if (--threads_ == 0) fail_queued(lock);
        return;
      }
    }
  }

  void fail_queued(std::unique_lock<std::mutex>& lock) noexcept {
    std::vector<Waiter> waiters;
    for (auto job = jobs_.begin(); job != jobs_.end();) {
      if (job->begun) {
        ++job;
        continue;
      }
      try {
        for (Waiter& w : job->waiters) waiters.push_back(std::move(w));
      } catch (...) {
        // No memory to gather them: those left end by their time-out.
      }
      job = jobs_.erase(job);
    }
    queued_ = 0;
    lock.unlock();
    LookupResult none;
    none.refused = ENOMEM;
    answer(waiters, none);
    lock.lock();
  }

  const std::uint64_t generation_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Job> jobs_;  // in the order they came: queued ones and begun ones
  std::size_t queued_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  LookupWait next_wait_ = 1;
};

// This fork generation's pool (made on first use; never freed: a lookup
// thread may still use it while the process exits). Nothing when there is
// no memory for it.
Pool* pool() noexcept {
  static std::atomic<Pool*> current{nullptr};
  const std::uint64_t now = fork_generation();
  Pool* p = current.load(std::memory_order_acquire);
  if (p != nullptr && p->generation() == now) return p;
  std::lock_guard lock(fork_renew_mutex());
  p = current.load(std::memory_order_acquire);
  if (p == nullptr || p->generation() != now) {
    p = new (std::nothrow) Pool(now);
    if (p == nullptr) return nullptr;
    current.store(p, std::memory_order_release);
  }
  return p;
}

}  // namespace

bool lookup_name(std::string_view host, std::string& ascii) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    ascii.assign(host);
    return true;
  }
  const std::string text(host);
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.c_str());
  char* out = nullptr;
  int rc = ::idn2_lookup_u8(in, reinterpret_cast<std::uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK && rc != IDN2_MALLOC)
    rc = ::idn2_lookup_u8(in, reinterpret_cast<std::uint8_t**>(&out), IDN2_TRANSITIONAL);
  if (rc == IDN2_MALLOC) throw std::bad_alloc();
  if (rc != IDN2_OK) return false;
  try {
    ascii.assign(out);
  } catch (...) {
    ::idn2_free(out);
    throw;
  }
  ::idn2_free(out);
  return true;
}

std::optional<std::string> cached_lookup(std::string_view host, int port, Clock::time_point* made) noexcept {
  return g_storage.cache.find(host, port, made);
}

bool lookup_fresh(Clock::time_point made) noexcept { return now() - made < std::chrono::seconds(kLookupCacheSeconds); }

int start_lookup(std::string host, int port, std::move_only_function<void(LookupResult)>& done,
                 LookupWait* wait) noexcept {
  Pool* p = pool();
  if (p == nullptr) return ENOMEM;
  return p->start(std::move(host), port, done, wait);
}

bool leave_lookup(LookupWait wait, int* refused) noexcept {
  if (refused != nullptr) *refused = 0;
  Pool* p = pool();
  return p != nullptr && p->leave(wait, refused);
}

void advance_lookup_clock(std::chrono::seconds by) noexcept {
  g_clock_shift.fetch_add(std::chrono::duration_cast<Clock::duration>(by).count(), std::memory_order_relaxed);
}

}  // namespace veltrane::core
