// Temporary stand-ins for the corpus input entry points, so the trainer can
// be built and tested before the real readers land. Plain JSON Lines only.
#include <filesystem>
#include <fstream>

#include "inputs/input_source.h"
#include "inputs/text_records.h"
#include "common/utf8.h"

namespace quillmere {
namespace {

// Gives 0 to 15, or -1 when `c` is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The string value of `"field"` at the top of a one-line JSON object, found
// naively; false when absent or not a string.
bool extract_field(const std::string& line, const std::string& field, std::string& out) {
  const std::string key = "\"" + field + "\"";
  size_t pos = line.find(key);
  if (pos == std::string::npos) return false;
  pos += key.size();
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == ':')) ++pos;
  if (pos >= line.size() || line[pos] != '"') return false;
  ++pos;
  // Cleared only once an opening quote is found, so after an earlier false `out` still holds the
  // previous text. The caller must look at it only on true.
  out.clear();
  while (pos < line.size()) {
    const char c = line[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= line.size()) return false;
    const char e = line[pos++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        // `pos` is at most line.size() here, so the subtraction cannot wrap.
        if (line.size() - pos < 4) return false;
        uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(line[pos + i]);
          if (h < 0) return false;
          // Each digit shifts the earlier ones up by four bits: 00e9 ends as 0xE9, which
          // append_utf8 writes as the bytes C3 A9.
          cp = cp << 4 | uint32_t(h);
        }
        pos += 4;
        append_utf8(cp, out);
        break;
      }
      // Quote, backslash and slash stand for themselves after a backslash.
      default: out.push_back(e); break;
    }
  }
  // The line ended before the closing quote; `out` holds a partial text that the caller drops.
  return false;
}

}  // namespace

bool for_each_text_record(const std::string& path, const std::string& field,
                          const RecordCallback& on_record, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "failed to open input: " + path;
    return false;
  }
  std::string line;
  std::string text;
  while (std::getline(in, line)) {
    // Lines without a usable string are skipped, not reported. `text` is reused for the next line,
    // so its content lasts only until then.
    if (extract_field(line, field, text) && !text.empty()) on_record(text);
  }
  // getline stops at the end of the file and on a read error alike; bad() is set only for the
  // latter.
  return !in.bad();
}

bool resolve_input_sources(const std::vector<std::string>& python_entries,
                           const std::string& /*data_glob*/, const std::string& /*data_list*/,
                           const std::string& /*remote_cache_dir*/,
                           std::vector<InputSource>& out, std::string& err) {
  out.clear();
  for (const std::string& entry : python_entries) {
    std::error_code ec;
    InputSource s;
    s.source = entry;
    s.local_path = entry;
    s.id = entry;
    // With `ec` the failure is returned instead of thrown. Entries resolved before the failing one
    // stay in `out`.
    s.size = std::filesystem::file_size(entry, ec);
    if (ec) {
      err = "input does not exist: " + entry;
      return false;
    }
    // A raw tick count of the file clock, whose epoch and unit depend on the platform, so it is
    // good for comparing with other such values, not for showing as a time.
    s.mtime = std::filesystem::last_write_time(entry, ec).time_since_epoch().count();
    out.push_back(std::move(s));
  }
  return true;
}

}  // namespace quillmere
