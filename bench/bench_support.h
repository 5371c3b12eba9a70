// Helpers shared by the benchmark programs: streaming the xz corpus, the
// "text" field of each record, timing and resident memory.
#pragma once

#include <lzma.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/json_scanner.h"

namespace quillmere::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident set size in MiB (VmHWM), or -1 when unavailable.
inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

inline double current_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Resets VmHWM to the current RSS so the next peak belongs to the next phase.
inline bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Streams an xz file line by line into `on_line`.
template <typename OnLine>
bool for_each_xz_line(const std::string& path, OnLine&& on_line) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    std::fclose(f);
    return false;
  }
  std::vector<uint8_t> in(1 << 16), out(1 << 20);
  std::string pending;
  lzma_action action = LZMA_RUN;
  bool ok = true;
  for (;;) {
    if (strm.avail_in == 0 && action == LZMA_RUN) {
      strm.next_in = in.data();
      strm.avail_in = std::fread(in.data(), 1, in.size(), f);
      if (std::feof(f)) action = LZMA_FINISH;
    }
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, action);
    pending.append(reinterpret_cast<const char*>(out.data()), out.size() - strm.avail_out);
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      on_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      ok = false;
      break;
    }
  }
  if (ok && !pending.empty()) on_line(std::string_view(pending));
  lzma_end(&strm);
  std::fclose(f);
  return ok;
}

// Calls `on_text` with the "text" string of every JSON line that has one.
template <typename OnText>
bool for_each_corpus_text(const std::string& path, OnText&& on_text) {
  std::string text;
  return for_each_xz_line(path, [&](std::string_view line) {
    quillmere::tokenize::detail::JsonScanner scanner(line);
    bool got = false;
    scanner.for_each_member([&](const std::string& key) {
      if (key == "text" && scanner.peek() == '"') return got = scanner.read_string(text);
      return scanner.skip_value();
    });
    if (got && !text.empty()) on_text(text);
  });
}

}  // namespace quillmere::bench
