// A counting semaphore for coroutines: permits are handed out first come,
// first served, and a waiter that is cancelled leaves the queue at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>

#include "core/fork_lock.hpp"

namespace veltrane::core {

class Semaphore;

// One permit; moving it moves the permit, destroying or `release()`-ing it
// gives it back. A default-constructed permit is empty: releasing it does
// nothing (a client without a semaphore hands these out).
class Permit {
 public:
  Permit() noexcept = default;
  Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::move(o.sem_);
    }
    return *this;
  }
  ~Permit() { release(); }

  void release() noexcept;
  // True while this holds a permit of a semaphore.
  explicit operator bool() const noexcept { return sem_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> s) noexcept : sem_(std::move(s)) {}
  std::shared_ptr<Semaphore> sem_;
};

using AcquireSignature = void(boost::system::error_code, Permit);

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::uint64_t permits);

  // A permit now, or none when every permit is held or someone is queued.
  std::optional<Permit> try_acquire();

  // Waits for one permit. Completes with operation_aborted when cancelled
  // while queued (no permit is taken then), and with not_enough_memory,
  // at once, when the wait cannot be set up for want of memory.
  //
  // A coroutine's handler must never be destroyed unrun: Asio then queues
  // the coroutine's destruction from the handler's destructor, which needs
  // memory too (the process ends when there is none). So all that the wait
  // needs is allocated while the handler is still here to be completed
  // with the failure, and from then on nothing allocates: the step that
  // hands the permit over is kept in the waiter.
  template <class Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, AcquireSignature>(
        [](auto handler, std::shared_ptr<Semaphore> self) {
          std::shared_ptr<Waiter> w;
          try {
            w = make_waiter(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                boost::asio::execution::outstanding_work.tracked));
            // Type-erased from a reference: allocated before anything is
            // moved, so the handler is still whole if that throws.
            hold(*w, boost::asio::any_completion_handler<AcquireSignature>(std::move(handler)));
          } catch (const std::bad_alloc&) {
            std::move(handler)(make_error_code(boost::system::errc::not_enough_memory), Permit());
            return;
          }
          self->enqueue(std::move(w));
        },
        token, shared_from_this());
  }

  std::uint64_t available() const;
  std::size_t waiting() const;

  struct Waiter;
  // Withdraws a queued waiter (its cancellation handler calls this).
  void cancel(const std::shared_ptr<Waiter>& w);

 private:
  explicit Semaphore(std::uint64_t permits);
  // In a forked child the permits held and the waiters queued belong to
  // requests that only the parent runs: start with every permit again.
  void refresh_locked();
  friend class Permit;
  static std::shared_ptr<Waiter> make_waiter(boost::asio::any_io_executor ex);
  static void hold(Waiter& w, boost::asio::any_completion_handler<AcquireSignature>&& handler) noexcept;
  // Queues `w` (its handler held), or hands it a permit at once.
  void enqueue(std::shared_ptr<Waiter> w);
  void give_back() noexcept;
  // Hands the free permits to the waiters at the head of the queue.
  void pass_on() noexcept;
  // Completes `w`'s handler with `ec` and `permit` on its executor. False
  // only on an executor other than an io_context's, when even the memory
  // held back could not post it: `w` keeps its handler, and `permit` is
  // given back.
  static bool finish(const std::shared_ptr<Waiter>& w, boost::system::error_code ec, Permit permit) noexcept;
  // Hands a permit to `w`. False when that found no memory: `w` is back at
  // the head of the queue, the permit free again.
  bool hand_over(std::shared_ptr<Waiter> w) noexcept;

  mutable ForkFreshLock<std::mutex> mutex_;
  std::uint64_t available_;
  std::uint64_t capacity_;
  std::uint64_t generation_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace veltrane::core
