// Every option of a trainer run, with its defaults, and the trainer kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

enum class TrainerKind : int32_t { byte_bpe = 0, bpe = 1, wordpiece = 2, unigram = 3 };

inline constexpr const char* kEndOfTextToken = "<|endoftext|>";

// A plain value type: copied freely, no invariants enforced here. The field
// order is also the order of the Python properties.
struct Config {
  std::string env_path = ".env";  // read by front ends only, never by the trainer
  std::string data_glob;
  std::string data_list;
  std::vector<std::string> input_entries;  // when non-empty, replaces glob and list
  std::string text_field = "text";
  std::string text_separator;  // cuts .txt inputs into documents; empty: one per file
  std::string output_json = "tokenizer.json";
  std::string output_vocab = "vocab.json";
  std::string output_merges = "merges.txt";
  std::string unk_token;  // empty: the trainer's own (default_unk_token)
  std::vector<std::string> special_tokens{kEndOfTextToken};
  TrainerKind trainer = TrainerKind::byte_bpe;
  // How documents are cut into words (pre_tokenizer_preset.h): "whitespace",
  // "gpt2", "cl100k", "o200k" or "metaspace".
  std::string pre_tokenizer = "whitespace";
  // An existing tokenizer.json whose pipeline the trained file keeps
  // (train_template.h); empty: none. Its added tokens replace special_tokens.
  std::string template_path;
  size_t vocab_size = 50000;
  size_t min_freq = 2;
  size_t min_pair_freq = 2;
  size_t chunk_files = 1;  // accepted and kept; nothing reads it
  size_t chunk_docs = 20000;
  size_t top_k = 200000;
  size_t max_chars_per_doc = 0;  // 0 = no limit
  size_t threads = 0;                // 0 = hardware concurrency
  size_t progress_interval_ms = 1000;
  size_t max_memory_mb = 0;     // 0 = unlimited
  size_t pair_max_entries = 0;  // 0 = derived from max_memory_mb, or unlimited
  size_t records_per_chunk = 5000;
  size_t queue_capacity = 0;  // 0 = automatic
  size_t max_token_length = 16;
  size_t unigram_em_iters = 4;
  size_t unigram_seed_multiplier = 4;
  double unigram_prune_ratio = 0.75;
  std::string wordpiece_continuing_prefix = "##";
  bool prescan_records = false;
  std::string chunk_dir = "artifacts/bpe/chunks";
  bool resume = true;
  bool write_vocab = true;
  bool write_merges = true;
  size_t max_record_mb = 64;    // longest record (line, document, value) read; 0 = no limit
  size_t max_download_gb = 64;  // largest remote input downloaded; 0 = no limit
};

// Counting workers a budget is shared among, whatever config.threads: what a
// chunk keeps (its task's size, its cap) must not depend on the machine.
inline constexpr uint64_t kBudgetCountingWorkers = 4;

// Threads that count words: config.threads (at least 1), at most
// kBudgetCountingWorkers under a memory budget.
uint64_t counting_workers(const Config& config);

// What a memory budget (max_memory_mb) gives each buffer that grows with the
// corpus. Every field is 0 when no budget is set, meaning "no limit here".
// The counting shares assume kBudgetCountingWorkers workers.
//
// The budget is split by phase, each phase's shares summing to at most the
// budget (per-entry costs in config.cc). Counting holds text and per-thread
// count maps: a quarter of the budget is text in flight (half of it the task
// queue, the other half one task per worker plus the batch the reader is
// filling) and half is the workers' maps. Merging holds the merged map and,
// at its end, the trainer's words: four fifths of the budget. Training holds
// the words plus the trainer's own structure: the BPE pair maps (four fifths
// of what the words leave, the merged map being released) or Unigram's
// substring table beside the merged map (the rest of the budget, at least
// half).
struct MemoryShares {
  uint64_t budget_bytes = 0;
  uint64_t text_bytes = 0;        // queue + tasks being counted + the reader's batch
  uint64_t queue_bytes = 0;       // texts waiting in the task queue
  uint64_t max_task_bytes = 0;    // bytes of one counting task
  uint64_t local_cap = 0;         // distinct words per task map (0 = top_k alone)
  uint64_t local_map_bytes = 0;   // local_cap at 160 bytes a word
  uint64_t global_cap = 0;        // distinct words of the merged map
  uint64_t global_map_bytes = 0;  // global_cap at 512/3 bytes a word
  uint64_t pair_entries = 0;      // distinct pair keys of the BPE merge loop
  uint64_t pair_bytes = 0;        // pair_entries at 80 bytes a key
  uint64_t substring_bytes = 0;   // Unigram's substring table
};

MemoryShares memory_shares(const Config& config);

// The unknown token a trainer writes when none is set: "<unk>" for BPE and
// Unigram, "[UNK]" for WordPiece, none ("") for byte-level BPE, which spells
// every byte. Never the end-of-text token: an unknown character would then
// end a document in the middle.
const char* default_unk_token(TrainerKind kind);

// Sets config.unk_token to default_unk_token(config.trainer) when it is empty.
void apply_unk_default(Config& config);

// Case-insensitive (ASCII) name to kind; `kind` is written only on success.
// Accepted: byte_bpe, byte-bpe, byte; bpe; wordpiece, word_piece, wp;
// unigram, unigram_lm, unigramlm.
bool parse_trainer_kind(const std::string& name, TrainerKind& kind);

// "byte_bpe", "bpe", "wordpiece" or "unigram"; unknown values give "byte_bpe".
std::string trainer_kind_to_string(TrainerKind kind);

}  // namespace quillmere
