#include "tokenize/completion_list.h"

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "inputs/input_url.h"

namespace quillmere::tokenize::detail {

namespace fs = std::filesystem;

std::string make_tokenizer_fingerprint(const std::string& tokenizer_path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(tokenizer_path, ec);
  if (ec) return "";
  const uintmax_t size = fs::file_size(tokenizer_path, ec);
  if (ec) return "";
  const fs::file_time_type mtime = fs::last_write_time(tokenizer_path, ec);
  if (ec) return "";
  return normalize_path_for_compare(absolute.string()) + "|" + std::to_string(size) + "|" +
         std::to_string(static_cast<int64_t>(mtime.time_since_epoch().count()));
}

std::string make_run_signature(const PartSignature& s) {
  return "tokenizer_fingerprint=" + s.fingerprint + ";text_field=" + s.text_field +
         ";min_chars=" + std::to_string(s.min_chars) + ";max_chars=" + std::to_string(s.max_chars) +
         ";bos_id=" + std::to_string(s.bos_id) + ";eos_id=" + std::to_string(s.eos_id) +
         ";dtype_bytes=" + std::to_string(s.dtype_bytes);
}

namespace {

// Parses "<quoted path> size mtime docs skipped tokens"; false on any gap.
bool parse_record_line(const std::string& line, std::string& path, CompletionRecord& record) {
  std::istringstream in(line);
  in >> std::quoted(path);
  if (!in) return false;
  // Numbers go through strings so a sign on an unsigned field is refused
  // rather than wrapped.
  std::string fields[5];
  for (std::string& f : fields) {
    if (!(in >> f)) return false;
  }
  auto parse_unsigned = [](const std::string& text, uint64_t& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    size_t used = 0;
    try {
      value = std::stoull(text, &used, 10);
    } catch (...) {
      return false;
    }
    return used == text.size();
  };
  int64_t mtime = 0;
  try {
    size_t used = 0;
    mtime = std::stoll(fields[1], &used, 10);
    if (used != fields[1].size()) return false;
  } catch (...) {
    return false;
  }
  CompletionRecord r;
  r.mtime = mtime;
  if (!parse_unsigned(fields[0], r.size) || !parse_unsigned(fields[2], r.docs) ||
      !parse_unsigned(fields[3], r.skipped) || !parse_unsigned(fields[4], r.tokens)) {
    return false;
  }
  record = r;
  return true;
}

bool rewrite_list(const std::string& path, const std::string& signature, std::string& err) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    err = "failed to initialize completion list: " + path;
    return false;
  }
  out << "signature=" << signature << "\n# path size mtime docs skipped tokens\n";
  out.flush();
  if (!out) {
    err = "failed to flush completion list: " + path;
    return false;
  }
  return true;
}

}  // namespace

bool init_completion_records(const std::string& path, const std::string& signature, bool resume,
                             CompletionMap& map, std::string& err) {
  map.clear();
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      err = "failed to create completion dir: " + parent.string();
      return false;
    }
  }
  std::error_code exists_ec;
  if (!resume || !fs::exists(path, exists_ec)) return rewrite_list(path, signature, err);

  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    err = "failed to open completion list: " + path;
    return false;
  }
  std::string line;
  if (!std::getline(in, line) || line != "signature=" + signature) {
    in.close();
    return rewrite_list(path, signature, err);
  }
  std::string source;
  CompletionRecord record;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!parse_record_line(line, source, record)) continue;
    map[normalize_path_for_compare(source)] = record;
  }
  return true;
}

std::string format_completion_line(const FileTask& task, const PartResult& result) {
  std::ostringstream line;
  line << std::quoted(task.source) << '\t' << task.size << '\t' << task.mtime << '\t'
       << result.docs << '\t' << result.skipped << '\t' << result.tokens;
  return line.str();
}

bool append_completion_record(const std::string& path, const FileTask& task,
                              const PartResult& result, std::mutex& list_mutex, std::string& err) {
  const std::string line = format_completion_line(task, result) + "\n";
  std::lock_guard<std::mutex> lock(list_mutex);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out.is_open()) {
    err = "failed to append completion list: " + path;
    return false;
  }
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) {
    err = "failed to flush completion list: " + path;
    return false;
  }
  return true;
}

bool completion_is_reusable(const FileTask& task, const CompletionMap& map, PartResult& result) {
  const auto it = map.find(task.id);
  if (it == map.end()) return false;
  const CompletionRecord& r = it->second;
  if (r.size != task.size || r.mtime != task.mtime) return false;
  result.docs = r.docs;
  result.skipped = r.skipped;
  result.tokens = r.tokens;
  result.reused = true;
  return true;
}

}  // namespace quillmere::tokenize::detail
