#include "inputs/records/input_format.h"

#include <string>

#include "common/strings.h"

namespace quillmere {

InputFormat detect_input_format(std::string_view path) {
  // Longest compound endings first: ".jsonl.gz" must not be taken as ".gz".
  struct Ending {
    std::string_view suffix;
    InputFormat format;
  };
  static constexpr Ending kEndings[] = {
      {".jsonl.gz", InputFormat::jsonl_gz}, {".ndjson.gz", InputFormat::jsonl_gz},
      {".json.gz", InputFormat::json_gz},   {".jsonl.xz", InputFormat::jsonl_xz},
      {".ndjson.xz", InputFormat::jsonl_xz}, {".json.xz", InputFormat::json_xz},
      {".jsonl", InputFormat::jsonl},       {".ndjson", InputFormat::jsonl},
      {".json", InputFormat::json},         {".parquet", InputFormat::parquet},
      {".txt.gz", InputFormat::txt_gz},     {".txt.xz", InputFormat::txt_xz},
      {".txt", InputFormat::txt},
  };
  // Backslashes never occur inside these endings, so only the tail matters;
  // the replacement keeps the rule explicit for Windows-style names.
  std::string normalized(path);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  for (const auto& e : kEndings) {
    if (ends_with(normalized, e.suffix)) return e.format;
  }
  return InputFormat::unknown;
}

}  // namespace quillmere
