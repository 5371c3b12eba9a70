// Whole-file reads.
#pragma once

#include <string>

namespace quillmere::tokenize {

// The whole file as bytes. A file that cannot be opened or read (missing,
// a directory, no permission) gives an empty string; there is no other error.
std::string read_file_all(const std::string& path);

}  // namespace quillmere::tokenize
