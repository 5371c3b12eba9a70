/*
 * Passes the write to replace_file and maps its result to the trainer's own enum, with
 * write_failed as the fallback.
 */
#include "train/output_file.h"

#include "common/atomic_file.h"

namespace quillmere {

OutputWrite write_output_file(const std::string& path, std::string_view content) {
  switch (replace_file(path, content)) {
    case FileReplace::ok: return OutputWrite::ok;
    case FileReplace::open_failed: return OutputWrite::open_failed;
    case FileReplace::write_failed: break;
  }
  return OutputWrite::write_failed;
}

}  // namespace quillmere
