#include "train/chunk_manifest.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/json_escape.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "train/train_template.h"
#include "train/word_counting.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// chunk_<digits>.cbk, or the same with ".tmp" appended.
bool is_chunk_file_name(const std::string& name) {
  constexpr std::string_view kPrefix = "chunk_";
  std::string_view rest = name;
  if (rest.substr(0, kPrefix.size()) != kPrefix) return false;
  rest.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  return rest == ".cbk" || rest == ".cbk.tmp";
}

}  // namespace

std::string chunk_manifest_path(const Config& config) {
  return config.chunk_dir + "/chunks.manifest";
}

std::string build_chunk_manifest(const Config& config, const std::vector<InputSource>& inputs,
                                 uint64_t local_cap) {
  std::ostringstream out;
  // Version 2: tasks of a fixed size; version 1 cut them by file size and
  // thread count, so its chunks are counted again.
  out << "quillmere count chunks 2\n";
  out << "text_field \"" << json_escape(config.text_field) << "\"\n";
  if (!config.text_separator.empty()) {
    out << "text_separator \"" << json_escape(config.text_separator) << "\"\n";
  }
  out << "word_cutting " << word_cutting_name(word_cutting_for(config.trainer)) << "\n";
  out << "pre_tokenizer \"" << json_escape(config.pre_tokenizer) << "\"\n";
  if (!config.template_path.empty()) {
    out << "template " << template_fingerprint(config.template_path) << "\n";
  }
  // How damaged UTF-8 was decoded decides the counted words: chunks from a
  // build that read it otherwise are not reused.
  out << "damaged_utf8 maximal_subparts\n";
  out << "max_chars_per_doc " << config.max_chars_per_doc << "\n";
  // Tasks are cut by the bytes of the documents' kept prefixes, which
  // decides the records a chunk id stands for.
  out << "task_bytes kept_prefix\n";
  out << "records_per_chunk " << config.records_per_chunk << "\n";
  out << "chunk_docs " << config.chunk_docs << "\n";
  out << "top_k " << config.top_k << "\n";
  out << "local_cap " << local_cap << "\n";
  out << "inputs " << inputs.size() << "\n";
  for (const InputSource& in : inputs) {
    out << "input \"" << json_escape(in.id) << "\" " << in.size << " " << in.mtime << "\n";
  }
  return out.str();
}

bool chunk_manifest_matches(const Config& config, const std::string& manifest) {
  std::string stored;
  return read_whole_file(chunk_manifest_path(config), 0, stored) == ReadFileStatus::ok &&
         stored == manifest;
}

bool start_fresh_chunk_dir(const Config& config, const std::string& manifest, std::string& err) {
  std::error_code ec;
  const fs::path dir(config.chunk_dir);
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    err = "failed to create chunk dir: " + config.chunk_dir + os_reason(ec);
    return false;
  }
  // The manifest goes first: should removal stop half way, the leftovers
  // no longer claim to match anything.
  const std::string path = chunk_manifest_path(config);
  fs::remove(path, ec);
  if (ec) {
    err = "failed to remove chunk manifest: " + path + os_reason(ec);
    return false;
  }
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_chunk_file_name(it->path().filename().string())) stale.push_back(it->path());
  }
  if (ec) {
    err = "failed to list chunk dir: " + config.chunk_dir + os_reason(ec);
    return false;
  }
  for (const fs::path& p : stale) {
    fs::remove(p, ec);
    if (ec) {
      err = "failed to remove stale chunk: " + p.string() + os_reason(ec);
      return false;
    }
  }
  const std::string tmp = path + ".tmp";
  {
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << manifest;
    out.flush();
    if (!out) {
      err = "failed to write chunk manifest: " + path + os_reason(errno);
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    err = "failed to write chunk manifest: " + path + os_reason(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace quillmere
