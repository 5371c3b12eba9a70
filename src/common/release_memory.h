// Handing freed heap memory back to the system between phases of a long run,
// so the next phase's peak does not stack on the last one's leftovers.
#pragma once

namespace quillmere {

// Returns free pages of every malloc arena (worker threads each have their
// own) to the system. A no-op where the C library offers no such call.
void release_free_memory();

// Fixes the C library's trim threshold at 4 MiB. By default it rises (with
// the threshold for giving large blocks pages of their own) after the first
// large block is freed, and from then on the heaps of finished worker
// threads keep their freed count maps resident: training the benchmark
// corpus peaked at 202 MiB that way and at 115 MiB with the threshold fixed.
// Call once at start, before threads are started.
void keep_freed_memory_returnable();

}  // namespace quillmere
