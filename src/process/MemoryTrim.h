#pragma once

#include <asio/io_context.hpp>
#include <cstddef>

namespace halvetra {

// Gives blocks of 1 MiB or more pages of their own, returned to the system
// the moment they are freed. Left to itself, glibc raises that bound to the
// largest block freed so far (up to 32 MiB), and a 16 MiB message then ends
// in the top of a thread's arena, which no trim reaches. Call before the
// threads start.
void keepLargeBlocksApart();

// Releases of this size or more are worth handing back to the system.
inline constexpr std::size_t kTrimWorthyBytes = std::size_t{4} << 20;

// After a large release (a slow reader's dropped queue, a big message
// delivered) the freed blocks stay in the allocator's arenas, and the
// process keeps its high-water mark for good. This hands them back: later on
// the releasing loop, never inside the handler that released, and at most
// once a second for the whole process, so a stream of big messages pays for
// one trim a second, not one each. Smaller releases do nothing, inline, as
// they come with every write. Any thread.
void scheduleTrim(asio::io_context& context);
inline void trimAfterRelease(asio::io_context& context, std::size_t bytes) {
  if (bytes >= kTrimWorthyBytes) scheduleTrim(context);
}

}  // namespace halvetra
