// The outcome of a call on its way to the side that awaits it.
//
// Two sides may complete a call: the transfer with its outcome, and a
// cancellation with operation_aborted. Whichever comes first claims it; the
// other finds it claimed and does nothing. The handler then runs on its own
// executor, posted there from whichever thread completed it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "core/exchange_types.hpp"
#include "core/queued_step.hpp"

namespace veltrane::core {

using ExchangeHandler = boost::asio::any_completion_handler<ExchangeSignature>;

class Delivery {
 public:
  // `ex` is made never-blocking here, once: the completion is handed to it
  // with no copy of it made on the way (see complete()).
  Delivery(ExchangeHandler h, boost::asio::any_io_executor ex);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Whether a side has completed it already.
  bool claimed() const noexcept { return claimed_.load(); }

  // The handler's cancellation slot.
  boost::asio::cancellation_slot cancellation_slot() const noexcept;

  // Completes the handler with `ec` and `result` on its own executor,
  // unless another side completed it first. `self` owns this delivery (an
  // alias of its owner will do), and keeps it until the handler has run.
  // Never throws, and on an io_context (every executor the module's calls
  // run on) never allocates: the step that runs the handler is kept in the
  // delivery itself. On another kind of executor, should even the memory
  // held back for it be spent, the delivery keeps itself for good (its
  // caller then waits; see complete_undelivered_here). True when this call
  // completed it.
  static bool complete(const std::shared_ptr<Delivery>& self, boost::system::error_code ec,
                       ExchangeResult result) noexcept;

  // For a call whose outcome came on the thread that waits for it (a
  // blocking call, from inside its own start): when it could not be posted
  // for want of memory, the handler runs here instead, so that the caller
  // is let go.
  void complete_undelivered_here();
  bool undelivered() const noexcept { return undelivered_ != nullptr; }

 private:
  void deliver();
  static void run_step(void* self, bool ran);

  // Boost 1.81's any_completion_handler must not be move-assigned (its
  // move assignment wraps the handler in itself): constructed in place.
  ExchangeHandler handler_;
  std::optional<boost::asio::any_io_executor> ex_;
  // The context ex_ queues on, when it is an io_context: the step is then
  // queued there as it is, holding the delivery (queued_) until it runs.
  boost::asio::io_context* io_ = nullptr;
  QueuedStep step_{&Delivery::run_step, this};
  std::shared_ptr<Delivery> queued_;
  // The outcome on its way to the handler.
  std::optional<std::pair<boost::system::error_code, ExchangeResult>> pending_;
  // Set only when the outcome could not be posted even with the memory
  // held back for that: kept rather than dropped.
  std::shared_ptr<Delivery> undelivered_;
  std::atomic<bool> claimed_{false};
  // While the completing thread is inside the post: the posted step waits
  // for it to leave before it runs the handler (see complete()).
  std::atomic<bool> posting_{false};
  std::thread::id poster_;  // the thread inside it
};

// Takes again the memory held back for delivering outcomes, once a
// shortage used it.
void hold_back_memory() noexcept;
// Gives that memory back to the system, for a post that failed for want of
// memory to be tried again; false when none is held back.
bool give_back_held_memory() noexcept;

}  // namespace veltrane::core
