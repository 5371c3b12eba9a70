#include "tokenize/completion_list.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "common/json_escape.h"
#include "common/os_error.h"
#include "inputs/sources/input_url.h"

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
         ";dtype_bytes=" + std::to_string(s.dtype_bytes) +
         // Only when on, so lists of runs without it stay valid.
         (s.add_special_tokens ? ";add_special_tokens=1" : "") +
         // The encoder now follows the file's normalizer, pre-tokenizer and
         // added tokens, which changes the ids of some files written before
         // (a byte-level file without "use_regex" is cut by the regex): a list
         // from the earlier rules is not resumed, so no output mixes the two.
         // Rules 3: Unigram scores read as the format's home library reads
         // them, BPE symbols outside the vocabulary, WordPiece's empty prefix.
         ";encoding_rules=3" + (s.bare_byte_level ? ";bare_byte_level=whitespace_runs" : "") +
         // Only when set, so lists of runs without it stay valid.
         (s.text_separator.empty() ? "" : ";text_separator=" + json_escape(s.text_separator)) +
         // Only when not the flat shards, so lists of runs without it stay valid.
         (s.output_format == OutputFormat::kMegatron ? ";output_format=megatron" : "");
}

namespace {

bool parse_unsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  size_t used = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

// Parses "<quoted path> size mtime docs skipped tokens", optionally followed
// by "stream_end truncated_docs truncated_code_points" and then by
// "bad_records"; false on any gap in
// the first six. Anything else after the sixth field is ignored, as older
// readers did.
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
  std::string extra[3];
  uint64_t values[3] = {0, 0, 0};
  bool has_extra = true;
  for (int i = 0; i < 3 && has_extra; ++i) {
    has_extra = static_cast<bool>(in >> extra[i]) && parse_unsigned(extra[i], values[i]);
  }
  if (has_extra) {
    r.has_stream_end = true;
    r.stream_end = values[0];
    r.truncated_docs = values[1];
    r.truncated_code_points = values[2];
    std::string bad;
    if (in >> bad && !parse_unsigned(bad, r.bad_records)) r.bad_records = 0;
  }
  record = r;
  return true;
}

bool rewrite_list(const std::string& path, const std::string& signature, std::string& err) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    err = "failed to initialize completion list: " + path + os_reason(errno);
    return false;
  }
  out << "signature=" << signature << "\n" << kListHeader << "\n";
  out.flush();
  if (!out) {
    err = "failed to flush completion list: " + path + os_reason(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string read_list_signature(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in.is_open() || !std::getline(in, line) || line.rfind("signature=", 0) != 0) return "";
  return line.substr(std::string("signature=").size());
}

bool init_completion_records(const std::string& path, const std::string& signature, bool resume,
                             CompletionMap& map, std::string& err) {
  map.clear();
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      err = "failed to create completion dir: " + parent.string() + os_reason(ec);
      return false;
    }
  }
  std::error_code exists_ec;
  if (!resume || !fs::exists(path, exists_ec)) return rewrite_list(path, signature, err);

  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    err = "failed to open completion list: " + path + os_reason(errno);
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
    // A kill in the middle of an append can leave a last line without its
    // line feed, whose numbers may be cut short: that file is not complete.
    if (in.eof()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!parse_record_line(line, source, record)) continue;
    map[normalize_path_for_compare(source)] = record;
  }
  return true;
}

std::string format_completion_line(const FileTask& task, const PartResult& result,
                                   uint64_t stream_end) {
  std::ostringstream line;
  line << std::quoted(task.source) << '\t' << task.size << '\t' << task.mtime << '\t'
       << result.docs << '\t' << result.skipped << '\t' << result.tokens << '\t' << stream_end
       << '\t' << result.truncated_docs << '\t' << result.truncated_code_points << '\t'
       << result.records.bad_records;
  return line.str();
}

bool append_completion_record(const std::string& path, const FileTask& task,
                              const PartResult& result, uint64_t stream_end,
                              std::mutex& list_mutex, std::string& err) {
  const std::string line = format_completion_line(task, result, stream_end) + "\n";
  std::lock_guard<std::mutex> lock(list_mutex);
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out.is_open()) {
    err = "failed to append completion list: " + path + os_reason(errno);
    return false;
  }
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) {
    err = "failed to flush completion list: " + path + os_reason(errno);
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
  result.truncated_docs = r.truncated_docs;
  result.truncated_code_points = r.truncated_code_points;
  result.records = RecordStats();
  result.records.bad_records = r.bad_records;
  result.reused = true;
  return true;
}

namespace {

std::string mismatch(uint64_t recorded, uint64_t shard_tokens) {
  return "resume state mismatch: completed.list tokens=" + std::to_string(recorded) +
         ", existing shards tokens=" + std::to_string(shard_tokens) +
         ". Please run with --no-resume or clean output dir.";
}

constexpr const char* kStartOver = ". Rerun with --no-resume (or resume=False) to start over.";

}  // namespace

bool plan_resume(const std::vector<FileTask>& tasks, const CompletionMap& map,
                 uint64_t shard_tokens, uint64_t& stream_end, std::string& err) {
  size_t recorded_tasks = 0;
  for (const FileTask& task : tasks) {
    const auto it = map.find(task.id);
    if (it == map.end()) continue;
    recorded_tasks += 1;
    if (it->second.size != task.size || it->second.mtime != task.mtime) {
      err = "completed input file changed since it was tokenized: " + task.source + kStartOver;
      return false;
    }
  }
  if (recorded_tasks != map.size()) {
    // Name the first missing file in a fixed order.
    StringMap<bool> present;
    for (const FileTask& task : tasks) present[task.id] = true;
    std::string missing;
    for (const auto& entry : map) {
      if (present.find(entry.first) != present.end()) continue;
      if (missing.empty() || entry.first < missing) missing = entry.first;
    }
    err = "completed input file is no longer among the inputs: " + missing + kStartOver;
    return false;
  }
  uint64_t recorded = 0;
  bool positioned = false;
  uint64_t end = 0;
  for (const auto& entry : map) {
    recorded += entry.second.tokens;
    if (entry.second.has_stream_end) {
      positioned = true;
      end = std::max(end, entry.second.stream_end);
    }
  }
  if (!positioned) {
    if (recorded != shard_tokens) {
      err = mismatch(recorded, shard_tokens);
      return false;
    }
    stream_end = recorded;
    return true;
  }
  if (recorded != end) {
    err = "resume state mismatch: completed.list tokens=" + std::to_string(recorded) +
          ", recorded stream end=" + std::to_string(end) +
          ". Please run with --no-resume or clean output dir.";
    return false;
  }
  if (shard_tokens < end) {
    err = mismatch(recorded, shard_tokens);
    return false;
  }
  stream_end = end;
  return true;
}

}  // namespace quillmere::tokenize::detail
