// Registers the library's fork handlers in the order fork.hpp gives.
#include "common/fork.hpp"

#include <pthread.h>

namespace native {

const ForkHandlers& fork_handlers() noexcept {
  // A braced list: its registrations run in the order written.
  static const ForkHandlers handlers{
      ::pthread_atfork(blocks_before_fork, blocks_after_fork_in_parent,
                       blocks_after_fork_in_child),
      ::pthread_atfork(pool::before_fork, pool::after_fork_in_parent, pool::after_fork_in_child)};
  return handlers;
}

}  // namespace native
