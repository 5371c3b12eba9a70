/*
 * Builds a one-line summary of the bad lines of a source: the full count picks singular or plural
 * wording, while the numbers listed are just the first few kept.
 */
#include "inputs/records/record_stats.h"

namespace quillmere {

std::string describe_bad_records(const RecordStats& stats, const std::string& source) {
  std::string text = std::to_string(stats.bad_records) +
                     (stats.bad_records == 1 ? " line that is not a JSON object (line "
                                             : " lines that are not JSON objects (first at lines ");
  for (size_t i = 0; i < stats.first_bad_lines.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(stats.first_bad_lines[i]);
  }
  return text + "): " + source;
}

}  // namespace quillmere
