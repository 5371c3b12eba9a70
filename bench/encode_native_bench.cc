// Native encoding throughput, without the Python layer.
//
// Reads every "text" record of a corpus file (default: the benchmark corpus
// ../shared/corpus/bench.jsonl.xz) into memory, then encodes all of them on
// one thread with one piece cache: a cold pass (empty cache) and a warm pass
// (same cache), then a pass that empties the cache whenever it holds more
// than 50,000 entries after a document, as the tokenize pipeline does by
// default. Reports MB/s and tokens/s for each pass, per wall second and per
// CPU second of the process (the machine may be shared).
//
// Usage: encode_native_bench TOKENIZER_JSON [CORPUS [MAX_MB [CACHE_ENTRIES]]]
// (CACHE_ENTRIES: the size of the cold and warm passes' cache; default the
// PieceCache default, 0 keeps nothing)
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inputs/records/text_records.h"
#include "tokenizer/tokenizer_encoder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: encode_native_bench TOKENIZER_JSON [CORPUS]\n");
    return 2;
  }
  const std::string corpus = argc > 2 ? argv[2] : "../shared/corpus/bench.jsonl.xz";
  quillmere::tokenize::TokenizerEncoder enc;
  std::string err;
  if (!enc.load(argv[1], err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const double max_mb = argc > 3 ? std::atof(argv[3]) : 0;
  std::vector<std::string> texts;
  size_t bytes = 0;
  if (!quillmere::for_each_text_record(corpus, "text", [&](const std::string& t) {
        if (max_mb > 0 && bytes >= max_mb * 1e6) return;
        texts.push_back(t);
        bytes += t.size();
      }, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("%zu texts, %.1f MB, vocab %zu\n", texts.size(), bytes / 1e6, enc.vocab_size());
  const size_t cache_entries =
      argc > 4 ? std::strtoull(argv[4], nullptr, 10) : quillmere::tokenize::PieceCache::kDefaultEntries;
  quillmere::tokenize::PieceCache cache(cache_entries);
  std::vector<uint32_t> ids;
  // The default cache, cold then warm, then one of 4,096 entries.
  for (const char* label : {"cold", "warm", "4k-entry"}) {
    if (std::string(label) == "4k-entry") cache = quillmere::tokenize::PieceCache(4096);
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    size_t tokens = 0;
    for (const auto& t : texts) {
      ids.clear();
      enc.encode_text_append(t, cache, ids);
      tokens += ids.size();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::printf("%s cache: %.1f MB/s, %.1f MB/CPU-s, %.2f M tokens/s (%zu tokens, %.2f s, %zu cache entries)\n",
                label, bytes / 1e6 / s, bytes / 1e6 / cpu, tokens / 1e6 / s, tokens, s, cache.size());
  }
  return 0;
}
