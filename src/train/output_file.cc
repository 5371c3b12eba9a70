#include "train/output_file.h"

#include <fstream>

namespace quillmere {

OutputWrite write_output_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return OutputWrite::open_failed;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Buffered bytes only meet the disk on flush and close; check both.
  out.flush();
  if (!out) return OutputWrite::write_failed;
  out.close();
  return out ? OutputWrite::ok : OutputWrite::write_failed;
}

}  // namespace quillmere
