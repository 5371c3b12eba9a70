// Pre-tokenization throughput: the hand-written scanners for the GPT-2,
// cl100k (Llama-3) and o200k split patterns against PCRE2 (JIT) running the
// same pattern strings, and the other pre-tokenizers of a tokenizer.json.
//
// Reads up to MAX_MB of "text" records of the corpus (default: the benchmark
// corpus ../shared/corpus/bench.jsonl.xz, 64 MB) into memory, checks that
// scanner and PCRE2 give the same pieces on all of it, then times each way
// of cutting over the whole text on one thread (one warm-up pass, then the
// best of three). Reports MB/s of input text and pieces per second.
//
// Usage: pre_tokenize_bench [CORPUS [MAX_MB]]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/utf8.h"
#include "tokenizer/json_scanner.h"
#include "tokenizer/pre_tokenizer.h"
#include "tokenizer/pre_tokenizers/pattern_scanners.h"
#include "tokenizer/pre_tokenizers/regex.h"

namespace {

using namespace quillmere;
using namespace quillmere::tokenize;

struct Result {
  double seconds = 0;
  size_t pieces = 0;
};

template <typename Cut>
Result time_best(const std::vector<std::string>& docs, Cut&& cut) {
  Result best;
  for (int round = 0; round < 4; ++round) {  // round 0 warms up
    const auto start = bench::Clock::now();
    size_t pieces = 0;
    for (const std::string& d : docs) pieces += cut(d);
    const double s = bench::seconds_since(start);
    if (round == 1 || (round > 1 && s < best.seconds)) best = {s, pieces};
  }
  return best;
}

void report(const char* name, const Result& r, double mb) {
  std::printf("%-34s %8.1f MB/s %10.2f M pieces/s\n", name, mb / r.seconds,
              static_cast<double>(r.pieces) / r.seconds / 1e6);
}

std::unique_ptr<PreTokenizer> load(const std::string& json) {
  tokenize::detail::JsonScanner s(json);
  std::unique_ptr<PreTokenizer> p;
  std::string err;
  if (!read_pre_tokenizer(s, p, err)) {
    std::fprintf(stderr, "%s: %s\n", json.c_str(), err.c_str());
    std::exit(1);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = argc > 1 ? argv[1] : "../shared/corpus/bench.jsonl.xz";
  const double max_mb = argc > 2 ? std::strtod(argv[2], nullptr) : 64.0;
  std::vector<std::string> docs;
  size_t bytes = 0;
  const bool read_ok = bench::for_each_corpus_text(corpus, [&](const std::string& text) {
    if (bytes >= max_mb * 1e6) return;
    // The pre-tokenizers take well-formed UTF-8 (the encoder repairs first).
    std::string clean;
    size_t pos = 0;
    uint32_t cp = 0;
    while (next_codepoint(text, pos, cp)) append_utf8(cp, clean);
    bytes += clean.size();
    docs.push_back(std::move(clean));
  });
  if (!read_ok || docs.empty()) {
    std::fprintf(stderr, "cannot read corpus: %s\n", corpus.c_str());
    return 1;
  }
  const double mb = bytes / 1e6;
  std::printf("corpus: %s, %zu documents, %.1f MB\n", corpus.c_str(), docs.size(), mb);

  const struct {
    KnownPattern which;
    const char* name;
    std::string_view pattern;
  } patterns[] = {{KnownPattern::Gpt2, "gpt2", kGpt2Pattern},
                  {KnownPattern::Cl100k, "cl100k", kCl100kPattern},
                  {KnownPattern::O200k, "o200k", kO200kPattern}};
  for (const auto& p : patterns) {
    Regex regex;
    std::string err;
    if (!regex.compile(p.pattern, err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    // Same matches on the whole corpus before any timing.
    std::vector<std::pair<size_t, size_t>> a;
    std::vector<std::pair<size_t, size_t>> b;
    for (const std::string& d : docs) {
      a.clear();
      b.clear();
      for_each_scanned_match(p.which, d, [&](size_t s, size_t e) { a.emplace_back(s, e); });
      regex.for_each_match(d, [&](size_t s, size_t e) { b.emplace_back(s, e); });
      if (a != b) {
        std::fprintf(stderr, "%s: scanner and PCRE2 differ on a document\n", p.name);
        return 1;
      }
    }
    const Result scanner = time_best(docs, [&](const std::string& d) {
      size_t n = 0;
      for_each_scanned_match(p.which, d, [&](size_t, size_t) { ++n; });
      return n;
    });
    const Result pcre = time_best(docs, [&](const std::string& d) {
      size_t n = 0;
      regex.for_each_match(d, [&](size_t, size_t) { ++n; });
      return n;
    });
    report((std::string(p.name) + " scanner").c_str(), scanner, mb);
    report((std::string(p.name) + " PCRE2 JIT").c_str(), pcre, mb);
    std::printf("%-34s %8.2fx\n", (std::string(p.name) + " speed-up").c_str(),
                pcre.seconds / scanner.seconds);
  }

  // Whole pre-tokenizers as files declare them, pieces copied into a list.
  const struct {
    const char* name;
    const char* json;
  } declared[] = {
      {"ByteLevel (GPT-2)", R"({"type":"ByteLevel","add_prefix_space":false})"},
      {"Split cl100k + ByteLevel", R"j({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})j"},
      {"Whitespace", R"({"type":"Whitespace"})"},
      {"WhitespaceSplit", R"({"type":"WhitespaceSplit"})"},
      {"BertPreTokenizer", R"({"type":"BertPreTokenizer"})"},
      {"Metaspace", R"({"type":"Metaspace"})"},
      {"Digits + Punctuation", R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},{"type":"Punctuation"}]})"},
  };
  PieceList list;
  for (const auto& d : declared) {
    const auto p = load(d.json);
    const Result r = time_best(docs, [&](const std::string& text) {
      list.clear();
      p->split(text, list);
      return list.size();
    });
    report(d.name, r, mb);
  }
  std::printf("peak RSS: %.0f MiB\n", bench::peak_rss_mib());
  return 0;
}
