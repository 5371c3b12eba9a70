/*
 * Plain bytes are not copied one by one: the loop only marks where a run of them began and appends
 * it whole when an escape or the end cuts it off.
 */
#include "common/json_escape.h"

namespace quillmere {

void json_escape_append(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 8);
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(buf, 6);
      }
    }
  }
  // The run after the last escape, or the whole text when nothing was escaped.
  out.append(text.data() + run_start, text.size() - run_start);
}

std::string json_escape(std::string_view text) {
  std::string out;
  json_escape_append(text, out);
  return out;
}

}  // namespace quillmere
