// Owned Python references and the interpreter-lock bookkeeping they rely on.
//
// Every thread keeps a count of how deeply it has entered our code while
// holding the interpreter lock. The entry guard (guard.hpp) and `GilAcquire`
// raise it, `GilRelease` saves it and sets it to zero. A `Ref` dropped while
// the count is zero cannot touch the object: the release is queued and
// applied by the next thread that enters the module with the lock held. This
// is what lets C++ state that holds Python references be destroyed on one of
// our own threads without the lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace veltrane::py {

// This thread's lock-nesting count (see above).
std::int64_t& gil_count() noexcept;

// Queues one reference for release by a thread that holds the lock, in
// room kept ahead: it allocates only when more are queued between two
// entries than that room holds, and should that find no memory, the
// reference is leaked.
void defer_decref(PyObject* o) noexcept;
// Applies the queued releases. Needs the lock.
void apply_deferred_decrefs() noexcept;
// In a forked child: the queue's lock may have been held by a thread that
// the child does not have.
void reset_deferred_after_fork() noexcept;

// Drops one reference now when this thread holds the lock (as far as our
// count knows), otherwise queues it.
inline void decref(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (gil_count() > 0)
    Py_DECREF(o);
  else
    defer_decref(o);
}

// An owned (strong) reference. Moves freely between threads; copying it
// takes a new reference and therefore needs the lock.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Takes a new reference to a borrowed one.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      decref(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref& operator=(const Ref& o) noexcept {
    if (this != &o) {
      Py_XINCREF(o.p_);
      decref(p_);
      p_ = o.p_;
    }
    return *this;
  }
  ~Ref() { decref(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (e.g. as a function's result).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// What a thread needs before it runs anything of the module, made on its
// first entry (and again for a new interpreter state of the same thread):
// the C++ runtime's thread-local storage, and the hook that ends what the
// thread holds for calls as its interpreter state is cleared. False with
// MemoryError set when memory ran short for it. Needs the lock. Defined with
// the process hooks (bindings/lifecycle.cpp).
bool enter_thread() noexcept;
// The same where no exception may be raised (a deallocator): a pending
// exception is kept, and a failure is left for a later entry.
void enter_thread_quietly() noexcept;

// Marks a stretch of code that runs with the lock held but was not entered
// through the guard (deallocators, capsule destructors): references dropped
// inside are released at once.
class GilHeld {
 public:
  GilHeld() noexcept { ++gil_count(); }
  ~GilHeld() { --gil_count(); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;
};

// Takes the interpreter lock on any thread (one of ours, a thread that
// released it for a blocking wait) and gives it back at the end of the scope.
// Nests: a thread that already holds it through our count only counts up.
class GilAcquire {
 public:
  GilAcquire() noexcept;
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  bool nested_ = false;
  PyGILState_STATE state_{};
};

// Releases the interpreter lock for a blocking wait, saving this thread's
// count and setting it to zero. `reacquire` takes both back; call it on the
// normal path: when the interpreter is finalizing, taking the lock ends the
// thread by unwinding its stack, which must not start inside a destructor.
// The destructor takes the lock back only when an exception left the scope
// before `reacquire`.
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease();
  void reacquire();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  std::int64_t saved_count_;
  PyThreadState* state_;
  bool released_ = true;
};


// Python text from UTF-8 bytes; null with the error set on failure.
inline Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace veltrane::py
