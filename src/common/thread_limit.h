// The ceiling on worker threads a run may start.
#pragma once

#include <cstddef>
#include <string>

namespace quillmere {

// 4 per hardware thread (1 when the count is unknown), at most 1024. More
// threads than this only cost memory and scheduling; a typo such as an extra
// digit must not start a hundred thousand threads.
size_t max_worker_threads();

// "at most <max>: 4 per hardware thread, at most 1024".
std::string thread_limit_text();

// False with "too many threads: <n> (at most <max>: 4 per hardware thread, at
// most 1024)" when `threads` is above max_worker_threads(); 0 (automatic)
// always passes.
bool check_thread_count(size_t threads, std::string& err);

}  // namespace quillmere
