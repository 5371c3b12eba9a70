#include "train/config.h"

#include <algorithm>
#include <cctype>

namespace quillmere {

bool parse_trainer_kind(const std::string& name, TrainerKind& kind) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "byte_bpe" || lower == "byte-bpe" || lower == "byte") {
    kind = TrainerKind::byte_bpe;
  } else if (lower == "bpe") {
    kind = TrainerKind::bpe;
  } else if (lower == "wordpiece" || lower == "word_piece" || lower == "wp") {
    kind = TrainerKind::wordpiece;
  } else if (lower == "unigram" || lower == "unigram_lm" || lower == "unigramlm") {
    kind = TrainerKind::unigram;
  } else {
    return false;
  }
  return true;
}

namespace {

// What one entry of each growing structure costs, measured as peak resident
// memory over entries on the benchmark corpus (byte-level words, which are
// the longest): a word in a worker's count map (its bucket at the maps'
// load factor, its heap copy, its slot in the trimmer); a word of the merged
// map together with the symbol list the trainer builds from it; that list
// alone; a pair key of the merge loop (its index bucket, count, heap items
// and the list of words holding it).
constexpr uint64_t kCountedWordBytes = 250;
constexpr uint64_t kMergedWordBytes = 300;
constexpr uint64_t kTrainingWordBytes = 150;
constexpr uint64_t kPairBytes = 260;

}  // namespace

uint64_t counting_workers(const Config& config) {
  // Zero workers would leave the reader waiting for room forever.
  const uint64_t threads = std::max<size_t>(config.threads, 1);
  return config.max_memory_mb != 0 ? std::min(threads, kBudgetCountingWorkers) : threads;
}

MemoryShares memory_shares(const Config& config) {
  MemoryShares shares;
  if (config.max_memory_mb == 0) return shares;
  // The shares are cut for a fixed number of workers, not config.threads:
  // the task size and the per-task cap decide what each chunk keeps.
  const uint64_t threads = kBudgetCountingWorkers;
  const uint64_t bytes = uint64_t(config.max_memory_mb) * 1048576ULL;
  shares.budget_bytes = bytes;
  shares.text_bytes = bytes / 4;
  shares.queue_bytes = shares.text_bytes / 2;
  // A task at a time per worker, and the batch being read.
  shares.max_task_bytes = std::max<uint64_t>((shares.text_bytes - shares.queue_bytes) /
                                                 (threads + 1), 65536);
  // Counting: the other quarter of the first half, and the second half,
  // goes to the workers' maps.
  const uint64_t per_thread = bytes / 2 / threads;
  if (per_thread >= kCountedWordBytes) {
    const uint64_t q = per_thread / kCountedWordBytes;
    shares.local_cap = (config.top_k == 0 || config.top_k > q) ? q : config.top_k;
  } else {
    shares.local_cap = config.top_k;
  }
  // Merging: the merged map, and the words built from it while it is still
  // there, take three fifths; the rest is the chunk being read and the
  // allocator's slack.
  shares.global_cap = std::max<uint64_t>(bytes / 5 * 3 / kMergedWordBytes, 1);
  // Training: the words stay, the map is released (the pair-merging
  // trainers) and the pair structures take three fifths of what is left.
  const uint64_t word_bytes = shares.global_cap * kTrainingWordBytes;
  shares.pair_entries = config.pair_max_entries != 0 ? config.pair_max_entries
                        : bytes < 8000000ULL
                            ? 100000
                            : (bytes - std::min(word_bytes, bytes)) / 5 * 3 / kPairBytes;
  // Unigram releases the map too; its seed pieces and lattices sit beside
  // the substring table, which gets a third of what its words leave.
  shares.substring_bytes = (bytes - std::min(word_bytes, bytes)) / 3;
  shares.local_map_bytes = shares.local_cap * kCountedWordBytes;
  shares.global_map_bytes = shares.global_cap * kMergedWordBytes;
  shares.pair_bytes = shares.pair_entries * kPairBytes;
  return shares;
}

const char* default_unk_token(TrainerKind kind) {
  switch (kind) {
    case TrainerKind::bpe:
    case TrainerKind::unigram: return "<unk>";
    case TrainerKind::wordpiece: return "[UNK]";
    case TrainerKind::byte_bpe: break;
  }
  return "";
}

void apply_unk_default(Config& config) {
  if (config.unk_token.empty()) config.unk_token = default_unk_token(config.trainer);
}

std::string trainer_kind_to_string(TrainerKind kind) {
  switch (kind) {
    case TrainerKind::bpe: return "bpe";
    case TrainerKind::wordpiece: return "wordpiece";
    case TrainerKind::unigram: return "unigram";
    case TrainerKind::byte_bpe: break;
  }
  return "byte_bpe";
}

}  // namespace quillmere
