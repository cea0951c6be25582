// Thread-local variables of the module, in the static block that the C
// library makes with each thread (the initial-exec model).
//
// In the default model of a shared object loaded at run time (the Python
// module), glibc allocates the module's thread-local block with malloc on a
// thread's first use of it, and ends the process when that fails ("cannot
// allocate memory for thread-local data: ABORT", exit 127). A thread-local
// object with a destructor has it registered with malloc on its first use,
// and a failure there ends the process too ("failed to register TLS
// destructor"). So every thread-local variable of the module is marked with
// VELTRANE_STATIC_TLS and is trivially destructible; what must be undone as
// a thread ends is listed with a thread-specific key (pthread_key_create),
// whose slot a thread gets without memory or with a failure it is told of.
//
// glibc keeps little room in that static block for libraries loaded later
// (about 1.6 KB in all, shared with every other such library; past it the
// import fails with "cannot allocate memory in static TLS block"): keep these
// variables to a few words. tests/python/test_thread_storage.py checks the
// built module (its whole thread-local block is static, and small).
#pragma once

#define VELTRANE_STATIC_TLS __attribute__((tls_model("initial-exec")))
