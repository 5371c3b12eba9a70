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

MemoryShares memory_shares(const Config& config) {
  MemoryShares shares;
  if (config.max_memory_mb == 0) return shares;
  const uint64_t threads = config.threads == 0 ? 1 : config.threads;
  const uint64_t bytes = uint64_t(config.max_memory_mb) * 1048576ULL;
  shares.budget_bytes = bytes;
  shares.text_bytes = bytes / 4;
  shares.queue_bytes = shares.text_bytes / 2;
  // A task at a time per worker, and the batch being read.
  shares.max_task_bytes = std::max<uint64_t>((shares.text_bytes - shares.queue_bytes) /
                                                 (threads + 1), 65536);
  const uint64_t per_thread = bytes / threads;
  if (per_thread >= 160) {
    const uint64_t q = per_thread / 160;
    shares.local_cap = (config.top_k == 0 || config.top_k > q) ? q : config.top_k;
  } else {
    shares.local_cap = config.top_k;
  }
  shares.pair_entries = config.pair_max_entries != 0 ? config.pair_max_entries
                        : bytes < 8000000ULL         ? 100000
                                                     : bytes / 80;
  shares.global_cap = uint64_t(config.max_memory_mb) * 3ULL * 1048576ULL / 512ULL;
  shares.substring_bytes = bytes / 2;
  shares.local_map_bytes = shares.local_cap * 160;
  shares.global_map_bytes = shares.global_cap * 512 / 3;
  shares.pair_bytes = shares.pair_entries * 80;
  return shares;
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
