// Normalizer benchmark.
//
// Measures Normalizer::normalize alone, one thread, for each normalizer
// type (and a SentencePiece-style and a BERT-style sequence), in MB/s of
// input text. Data: the "text" fields of the first documents of the
// benchmark corpus (default /work/shared/corpus/bench.jsonl.xz, 2,000
// documents), made well-formed, and separately the pure-ASCII documents
// among them, where the fast paths apply. Each normalizer runs once over
// the texts as a warm-up (per-thread buffers grow there), then three times;
// the best of the three is reported. A Precompiled charsmap can be given as
// a file holding the raw blob (not base64), e.g. one sentencepiece compiled.
//
// Build with -DQM_BUILD_BENCH=ON.
// Usage: normalizer_bench [CORPUS] [--docs N] [--charsmap PATH]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "common/utf8.h"
#include "tokenizer/json_scanner.h"
#include "tokenizer/normalizer.h"

namespace {

using namespace quillmere;
using namespace quillmere::tokenize;

std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(digits[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(digits[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

double best_mb_per_s(const Normalizer& n, const std::vector<std::string>& texts, size_t bytes) {
  std::string out;
  size_t sink = 0;
  for (const auto& t : texts) {
    n.normalize(t, out);
    sink += out.size();
  }
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = bench::Clock::now();
    for (const auto& t : texts) {
      n.normalize(t, out);
      sink += out.size();
    }
    const double s = bench::seconds_since(start);
    if (s > 0 && bytes / s / 1e6 > best) best = bytes / s / 1e6;
  }
  if (sink == 1) std::printf(" ");  // keeps the work observable
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = "/work/shared/corpus/bench.jsonl.xz";
  size_t max_docs = 2000;
  std::string charsmap_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--docs" && i + 1 < argc) {
      max_docs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--charsmap" && i + 1 < argc) {
      charsmap_path = argv[++i];
    } else {
      corpus = arg;
    }
  }
  std::vector<std::string> texts;
  std::vector<std::string> ascii;
  size_t bytes = 0;
  size_t ascii_bytes = 0;
  bench::for_each_corpus_text(corpus, [&](const std::string& raw) {
    if (texts.size() >= max_docs) return;
    std::string text;
    size_t pos = 0;
    uint32_t cp = 0;
    while (next_codepoint(raw, pos, cp)) append_utf8(cp, text);
    bool is_ascii = true;
    for (const char c : text) is_ascii = is_ascii && static_cast<unsigned char>(c) < 0x80;
    if (is_ascii) {
      ascii.push_back(text);
      ascii_bytes += text.size();
    }
    bytes += text.size();
    texts.push_back(std::move(text));
  });
  if (texts.empty()) {
    std::fprintf(stderr, "no texts read from %s\n", corpus.c_str());
    return 1;
  }
  std::string charsmap_json;
  if (!charsmap_path.empty()) {
    std::ifstream f(charsmap_path, std::ios::binary);
    const std::string blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    charsmap_json = R"({"type": "Precompiled", "precompiled_charsmap": ")" + base64(blob) + "\"}";
  }
  std::vector<std::pair<std::string, std::string>> cases = {
      {"NFC", R"({"type": "NFC"})"},
      {"NFD", R"({"type": "NFD"})"},
      {"NFKC", R"({"type": "NFKC"})"},
      {"NFKD", R"({"type": "NFKD"})"},
      {"Lowercase", R"({"type": "Lowercase"})"},
      {"StripAccents", R"({"type": "StripAccents"})"},
      {"Strip", R"({"type": "Strip", "strip_left": true, "strip_right": true})"},
      {"Replace string", R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})"},
      {"Replace regex", R"({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})"},
      {"Prepend", R"({"type": "Prepend", "prepend": "\u2581"})"},
      {"BertNormalizer", R"({"type": "BertNormalizer", "clean_text": true,
        "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})"},
      {"Sequence (Llama)", R"({"type": "Sequence", "normalizers": [
        {"type": "Prepend", "prepend": "\u2581"},
        {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]})"},
  };
  if (!charsmap_json.empty()) {
    cases.emplace_back("Precompiled", charsmap_json);
    cases.emplace_back("Sequence (T5)", R"({"type": "Sequence", "normalizers": [)" + charsmap_json +
                                            R"(, {"type": "Replace", "pattern": {"Regex": " {2,}"},
        "content": " "}]})");
  }
  std::printf("%zu documents, %.1f MB; %zu pure ASCII, %.1f MB\n", texts.size(), bytes / 1e6,
              ascii.size(), ascii_bytes / 1e6);
  std::printf("%-20s %12s %12s\n", "normalizer", "all MB/s", "ASCII MB/s");
  for (const auto& [name, json] : cases) {
    tokenize::detail::JsonScanner s(json);
    std::unique_ptr<Normalizer> n;
    std::string err;
    if (!read_normalizer(s, n, err) || !n) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), err.c_str());
      return 1;
    }
    const double all = best_mb_per_s(*n, texts, bytes);
    const double only_ascii = ascii.empty() ? 0 : best_mb_per_s(*n, ascii, ascii_bytes);
    std::printf("%-20s %12.1f %12.1f\n", name.c_str(), all, only_ascii);
  }
  return 0;
}
