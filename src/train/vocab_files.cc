/*
 * Builds the token-to-id JSON object and the merge list as complete strings, then hands each to
 * replace_file once, so that single result decides success.
 */
#include "train/vocab_files.h"

#include "common/json_escape.h"
#include "common/atomic_file.h"

namespace quillmere {

void append_vocab_members(const std::vector<std::string>& vocab, std::string& out) {
  for (size_t id = 0; id < vocab.size(); ++id) {
    // The comma goes before every member but the first: tokens a and b give "a":0,"b":1, and an
    // empty vocab adds nothing.
    if (id != 0) out.push_back(',');
    out.push_back('"');
    json_escape_append(vocab[id], out);
    out += "\":";
    out += std::to_string(id);
  }
}

bool write_vocab_json(const std::string& path, const std::vector<std::string>& vocab) {
  std::string out = "{";
  append_vocab_members(vocab, out);
  out.push_back('}');
  return replace_file(path, out) == FileReplace::ok;
}

bool write_merges_txt(const std::string& path, const std::vector<std::string>& merges) {
  std::string out = "#version: 0.2\n";
  for (const std::string& line : merges) {
    out += line;
    out.push_back('\n');
  }
  return replace_file(path, out) == FileReplace::ok;
}

}  // namespace quillmere
