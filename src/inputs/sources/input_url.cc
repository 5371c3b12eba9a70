/*
 * Classifies an entry by its leading scheme text and reduces it to the string used as its
 * identity. The predicates share one prefix test that ignores letter case, and normalize_input_id
 * uses the file URL check to decide whether the text must be decoded first. Nothing here touches
 * the file system or the network.
 */
#include "inputs/sources/input_url.h"

#include <cctype>

#include "common/strings.h"

namespace quillmere {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only text is lowered, so prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_remote_http_url(std::string_view text) {
  return starts_with_nocase(text, "http://") || starts_with_nocase(text, "https://");
}

bool is_file_url(std::string_view text) { return starts_with_nocase(text, "file://"); }

bool is_input_url(std::string_view text) { return is_remote_http_url(text) || is_file_url(text); }

std::string file_url_to_path(std::string_view url) {
  std::string_view rest = url.size() >= 7 ? url.substr(7) : std::string_view();
  // "file://localhost/x" and "file:///x" name the same absolute path.
  if (starts_with_nocase(rest, "localhost/")) rest.remove_prefix(9);
  if (rest.size() > 2 && rest[0] == '/' && is_ascii_letter(rest[1]) && rest[2] == ':') {
    rest.remove_prefix(1);  // /C:/data -> C:/data
  }
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '%' && i + 2 < rest.size()) {
      const int hi = hex_digit_value(rest[i + 1]);
      const int lo = hex_digit_value(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2B" gives 2 * 16 + 11 = 43, a plus sign; pushed here directly, it escapes the "+" to
        // space rule below.
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    path.push_back(c == '+' ? ' ' : c);
  }
  return path;
}

std::string normalize_input_id(std::string_view text) {
  std::string id = is_file_url(text) ? file_url_to_path(text) : std::string(text);
  // Runs after decoding, so a backslash written as "%5C" in a file URL becomes "/" too.
  for (char& c : id) {
    if (c == '\\') c = '/';
  }
  return id;
}

}  // namespace quillmere
