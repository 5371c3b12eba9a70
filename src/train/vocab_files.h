// vocab.json and merges.txt, the plain companions of tokenizer.json.
#pragma once

#include <string>
#include <vector>

namespace quillmere {

// Appends `"token":id` members, comma separated, in id order, tokens
// JSON-escaped. A token listed twice is written twice.
void append_vocab_members(const std::vector<std::string>& vocab, std::string& out);

// Writes {members} with no white space and no final line feed. False when
// the file cannot be opened or not all of it could be written.
bool write_vocab_json(const std::string& path, const std::vector<std::string>& vocab);

// Writes "#version: 0.2\n" and each merge line raw, one per line. False when
// the file cannot be opened or not all of it could be written.
bool write_merges_txt(const std::string& path, const std::vector<std::string>& merges);

}  // namespace quillmere
