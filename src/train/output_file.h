// Writing one trainer output file in a single call.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

enum class OutputWrite { ok, open_failed, write_failed };

// Replaces `path` with `content` through a temporary file beside it
// (common/atomic_file.h): on any failure the previous file stays as it was
// and no temporary file remains. Parent directories are not created.
// `open_failed`: the file could not be created; `write_failed`: the bytes did
// not all reach the disk (for example a full disk).
OutputWrite write_output_file(const std::string& path, std::string_view content);

}  // namespace quillmere
