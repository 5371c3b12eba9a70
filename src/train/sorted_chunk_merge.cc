#include "train/sorted_chunk_merge.h"

#include <algorithm>
#include <utility>

#include "common/parallel_for.h"
#include "train/chunk_preloads.h"

namespace quillmere {
namespace {

using KeyedRange = std::pair<const KeyedWord*, const KeyedWord*>;

// Records sampled per part to place the cuts between parts.
constexpr size_t kSamplesPerPart = 1024;
constexpr size_t kPartsPerThread = 4;

// Merges sorted ranges into `out`, adding up the counts of equal words, with
// a heap of the ranges ordered by their current word.
void merge_ranges(std::vector<KeyedRange> ranges, std::vector<WordCountRef>& out) {
  const auto later = [](const KeyedRange& a, const KeyedRange& b) {
    return KeyedWordLess{}(*b.first, *a.first);
  };
  std::erase_if(ranges, [](const KeyedRange& r) { return r.first == r.second; });
  std::make_heap(ranges.begin(), ranges.end(), later);
  KeyedWord last;
  while (!ranges.empty()) {
    std::pop_heap(ranges.begin(), ranges.end(), later);
    KeyedRange& next = ranges.back();
    const KeyedWord& word = *next.first;
    if (!out.empty() && same_keyed_word(word, last)) {
      out.back().count += word.ref.count;
    } else {
      out.push_back(word.ref);
      last = word;
    }
    if (++next.first == next.second) {
      ranges.pop_back();
    } else {
      std::push_heap(ranges.begin(), ranges.end(), later);
    }
  }
}

// Cuts the key space into `parts` ranges holding about as many records
// each, so that each part can be merged by its own thread: a word falls in
// the same part in every chunk. The cuts are quantiles of a sample taken
// evenly from every chunk (more from larger chunks).
std::vector<KeyedWord> split_points(const std::vector<SortedChunk>& chunks, size_t parts) {
  if (parts < 2) return {};
  size_t total = 0;
  for (const SortedChunk& chunk : chunks) total += chunk.words.size();
  const size_t step = std::max<size_t>(1, total / (kSamplesPerPart * parts));
  std::vector<KeyedWord> sample;
  for (const SortedChunk& chunk : chunks) {
    for (size_t i = step / 2; i < chunk.words.size(); i += step) sample.push_back(chunk.words[i]);
  }
  std::sort(sample.begin(), sample.end(), KeyedWordLess{});
  std::vector<KeyedWord> points;
  for (size_t p = 1; p < parts; ++p) points.push_back(sample[sample.size() * p / parts]);
  return points;
}

}  // namespace

bool read_sorted_chunk(const std::string& path, SortedChunk& chunk) {
  if (!read_chunk_records(path, chunk.records)) return false;
  chunk.words.reserve(chunk.records.entries);
  for_each_chunk_record(chunk.records, [&chunk](std::string_view word, uint64_t count) {
    chunk.words.push_back(keyed_word(WordCountRef{word, count}));
  });
  std::sort(chunk.words.begin(), chunk.words.end(), KeyedWordLess{});
  return true;
}

bool merge_chunks_sorted(const std::vector<std::string>& paths, size_t threads,
                         MergedCounts& out, uint64_t& docs_total, std::string& err,
                         const std::function<void()>& on_chunk_read, ChunkPreloads* preloads) {
  out = MergedCounts();
  if (paths.empty()) return true;
  threads = std::max<size_t>(1, threads);
  std::vector<SortedChunk> chunks(paths.size());
  std::vector<char> read_ok(paths.size(), 0);
  parallel_for(paths.size(), 1, threads, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      read_ok[i] = (preloads != nullptr && preloads->take(paths[i], chunks[i])) ||
                   read_sorted_chunk(paths[i], chunks[i]);
      on_chunk_read();
    }
  });
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!read_ok[i]) {
      err = "failed to read chunk: " + paths[i];
      return false;
    }
  }
  for (const SortedChunk& chunk : chunks) docs_total += chunk.records.docs;

  // Words cost more to compare in some parts of the key space than in
  // others (long words sharing their starts), so there are several parts
  // per thread, taken as the threads come free; chunks too small to be worth
  // cutting make one part.
  size_t largest = 0;
  for (const SortedChunk& chunk : chunks) largest = std::max(largest, chunk.words.size());
  const size_t parts = largest < 4096 ? 1 : threads * kPartsPerThread;
  const std::vector<KeyedWord> points = split_points(chunks, parts);
  std::vector<std::vector<WordCountRef>> merged(parts);
  parallel_for(parts, 1, threads, [&](size_t begin, size_t end, size_t) {
    for (size_t p = begin; p < end; ++p) {
      std::vector<KeyedRange> ranges;
      size_t total = 0;
      for (const SortedChunk& chunk : chunks) {
        const KeyedWord* first = chunk.words.data();
        const KeyedWord* last = first + chunk.words.size();
        if (p > 0) first = std::lower_bound(first, last, points[p - 1], KeyedWordLess{});
        if (p + 1 < parts) last = std::lower_bound(first, last, points[p], KeyedWordLess{});
        ranges.emplace_back(first, last);
        total += static_cast<size_t>(last - first);
      }
      merged[p].reserve(total);
      merge_ranges(std::move(ranges), merged[p]);
    }
  });

  std::vector<std::vector<char>> blocks;
  blocks.reserve(chunks.size());
  for (SortedChunk& chunk : chunks) {
    std::vector<KeyedWord>().swap(chunk.words);
    blocks.push_back(std::move(chunk.records.bytes));
  }
  size_t total = 0;
  for (const auto& part : merged) total += part.size();
  std::vector<WordCountRef> words;
  if (parts == 1) {
    words = std::move(merged.front());
  } else {
    words.reserve(total);
    for (auto& part : merged) {
      words.insert(words.end(), part.begin(), part.end());
      std::vector<WordCountRef>().swap(part);
    }
  }
  words.shrink_to_fit();
  out = MergedCounts::from_sorted(std::move(words), std::move(blocks));
  return true;
}

}  // namespace quillmere
