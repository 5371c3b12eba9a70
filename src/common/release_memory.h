// Handing freed heap memory back to the system between phases of a long run,
// so the next phase's peak does not stack on the last one's leftovers.
#pragma once

namespace quillmere {

// Returns free pages of every malloc arena (worker threads each have their
// own) to the system. A no-op where the C library offers no such call.
void release_free_memory();

}  // namespace quillmere
