// Runs a loop body over [0, count) on several threads: the work is taken in
// chunks from a shared counter (so uneven items balance), the calling thread
// works too, and every thread started is joined before returning, on every
// path. An exception in any body stops the others taking new chunks and is
// rethrown once all have joined.
#pragma once

#include <cstddef>
#include <functional>

namespace quillmere {

// The threads a call asking for `requested` uses: the machine's hardware
// threads for 0, never more than there are chunks of work.
size_t resolve_thread_count(size_t requested, size_t chunks);

// Calls body(begin, end, worker) for consecutive chunks of at most `chunk`
// items; `worker` is in [0, threads used) and names the thread, so a body
// may keep per-worker state in a vector of that size.
void parallel_for(size_t count, size_t chunk, size_t threads,
                  const std::function<void(size_t begin, size_t end, size_t worker)>& body);

}  // namespace quillmere
