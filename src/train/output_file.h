// Writing one trainer output file in a single call.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

enum class OutputWrite { ok, open_failed, write_failed };

// Writes `content` to `path` in binary mode, truncating an existing file.
// Parent directories are not created. `write_failed` means the file was
// opened but the bytes did not all reach it (for example a full disk), so
// the file on disk may be incomplete.
OutputWrite write_output_file(const std::string& path, std::string_view content);

}  // namespace quillmere
