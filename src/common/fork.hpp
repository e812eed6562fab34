// The library's fork handlers, registered in this one place, in the one order they need.
// pthread_atfork runs prepare handlers in reverse order of registration, the parent's and the
// child's in order; the kept blocks' handlers (alloc.cpp) are registered first, then the
// pool's (pool.cpp), so:
// - before a fork, the pool's wait for every call to leave the pool and stop oneTBB's
//   workers; only then do the blocks' take their lock, which a worker finishing a call may
//   need;
// - after it, the blocks' give their lock back (the child unmaps the blocks it inherited),
//   then the pool's open the fork gate again.
// oneTBB registers no fork handlers: the pool's stop its workers. Its exit handlers are
// ordered apart, where the pool starts (pool.cpp).
#pragma once

namespace native {

/// What pthread_atfork answered for each set of handlers: 0 once registered, else its error.
struct ForkHandlers {
  int blocks;
  int pool;
};

/// Registers both sets on the first call, which alloc.cpp makes as the library loads, before
/// any block is kept or the pool starts; then answers what that did.
const ForkHandlers& fork_handlers() noexcept;

/// The kept blocks' handlers (alloc.cpp).
void blocks_before_fork() noexcept;
void blocks_after_fork_in_parent() noexcept;
void blocks_after_fork_in_child() noexcept;

namespace pool {
/// The pool's handlers (pool.cpp).
void before_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;
}  // namespace pool

}  // namespace native
