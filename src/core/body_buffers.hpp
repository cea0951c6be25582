// Storage for large answer bodies, kept mapped between answers.
//
// A body of a few hundred KB or more is one large block that glibc maps
// fresh for each answer and unmaps or trims after it: every page of it then
// faults again on the next answer (a 2.5 MB market list, about 600 faults,
// each dearer than the copy into it). Bodies that were decoded give their
// storage back here, and the next large answer, on whatever thread, is
// received into storage that is already mapped. What is kept is bounded to a
// few answers of the usual sizes: the storage of larger ones, or beyond the
// bound, goes back to the system.
#pragma once

#include <cstddef>
#include <string>

namespace veltrane::core {

// An empty string with room for at least `bytes`.
std::string take_body_buffer(std::size_t bytes);

// Makes room in `body` for `more` bytes of an answer that arrives a piece at
// a time; `declared` is the length its head announced (0 when unknown).
//
// Room is taken as the bytes come, and for what is only announced no more
// than a bounded first part: a server may announce far more than it ever
// sends. The first room is the announced length up to tens of MB (answers
// of the usual sizes get their whole storage at once, as they always did);
// from there the storage grows in large steps, never beyond the announced
// length, so that a large answer is copied once or twice (without an
// announced length it doubles). When memory refuses a step, the allocator's
// free memory is given back to the system and smaller steps are tried
// (halves of the refused one, then steps that grow by a share of what is
// held): std::bad_alloc only when not even the bytes that arrived can be
// held.
void make_body_room(std::string& body, std::size_t more, std::size_t declared);

// Keeps the storage of a body that is done with for a later answer (up to a
// bound; beyond it, or when small, the storage is freed as usual).
void give_body_buffer(std::string&& body) noexcept;

// The storage kept now, and the most that is ever kept (for tests).
std::size_t kept_body_bytes() noexcept;
std::size_t kept_body_bytes_limit() noexcept;

// In a child after fork(): the parent's kept storage and its lock are left
// alone (another thread of the parent may have held the lock), and the
// child starts with none.
void forget_body_buffers_after_fork() noexcept;

}  // namespace veltrane::core
