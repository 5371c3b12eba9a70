// Whole-file reads: the one reader of a file into memory.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere {

enum class ReadFileStatus { ok, failed, too_large };

// Reads the whole file at `path` into `out` (replacing its content), as
// bytes. `max_bytes` bounds what is held (0 = no limit): a longer file gives
// too_large, found from its size before reading where the size is known.
// failed when the file cannot be opened or read (missing, a directory, no
// permission); errno is then as the failing call left it, so a caller may
// name the cause. Reads interrupted by a signal are retried. `out` holds no
// meaning unless the status is ok.
ReadFileStatus read_whole_file(const std::string& path, uint64_t max_bytes, std::string& out);

}  // namespace quillmere

namespace quillmere::tokenize {

// The whole file as bytes. A file that cannot be opened or read (missing,
// a directory, no permission) gives an empty string; there is no other error.
std::string read_file_all(const std::string& path);

}  // namespace quillmere::tokenize
