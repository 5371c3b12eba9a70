// The two halves of a training run as runs of their own: counting a corpus
// (or one part of it) into a chunk directory, and training on the chunks of
// one or more such directories. Counting the parts of an input list on
// several machines and training once on all their chunks gives the
// tokenizer run_train gives on the whole list (see run_train_from_chunks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inputs/sources/input_source.h"
#include "train/config.h"

namespace quillmere {

// The setup run_train, run_count_chunks and run_train_from_chunks share.
//
// The caps derived from the settings: threads 0 resolved to the hardware (at
// least 1), records_per_chunk at least 1, the local and global count caps
// (top_k and the memory budget's global cap without a budget, its shares
// with one) and, with a budget, pair_max_entries set to its share.
struct CountingCaps {
  MemoryShares shares;
  size_t local_cap = 0;
  size_t global_cap = 0;
};
CountingCaps derive_counting_caps(Config& config);

// Settings every training stage reads the same way: a pre_tokenizer preset
// that fits the trainer (resolve_pre_tokenizer_preset's messages); a
// template that loads and fits the trainer, whose added tokens become the
// special tokens and whose unknown token is the default; then the trainer's
// unknown token when none is set (apply_unk_default).
bool settle_train_settings(Config& config, std::string& err);

// "DATA_PATH / DATA_LIST not set and no input was provided." when no input
// setting names anything.
bool check_inputs_named(const Config& config, std::string& err);

// The start of a counting run after check_inputs_named: checks the thread
// count, resolves the inputs (remote ones cached in chunk_dir/remote_inputs;
// "No files matched input settings." when none is left) and derives the caps.
bool prepare_counting(Config& config, std::vector<InputSource>& sources, CountingCaps& caps,
                      std::string& err);

// Creates chunk_dir with its parents; "Failed to create chunk dir: " and the
// directory when it is not a directory afterwards.
bool create_chunk_dir(const Config& config, std::string& err);

// The opening lines of a counting run's settings block: trainer, files,
// threads, records per chunk and chunk directory.
void print_counting_settings(const Config& config, size_t files);

struct CountSummary {
  uint64_t chunks = 0;  // chunk files 0 .. chunks-1 in the directory
  uint64_t docs = 0;    // documents counted into them
  bool reused = false;  // a finished record of the same inputs and settings was found
};

// chunk_dir + "/chunks.done": written once a directory's counting finished,
// it holds "chunks=N", "docs=D" and then the chunk manifest
// (chunk_manifest.h) of the inputs and settings counted.
std::string chunk_done_path(const std::string& chunk_dir);

// The counting half of run_train, on config's inputs into config.chunk_dir,
// with the same settings block and messages; then writes the "chunks.done"
// record (aside, renamed into place). With config.resume and a record whose
// manifest matches these inputs and settings, nothing is read or counted
// again (summary.reused). Prints to standard error like run_train. On
// failure returns the reason in `err` (not printed).
bool run_count_chunks(Config config, CountSummary& summary, std::string& err);

// The training half of run_train: merges the chunks of every directory of
// `chunk_dirs` (each must hold a "chunks.done" record, else "count chunks
// are not complete in: " and the directory), the directories in the order
// given and the chunks by id within each, then trains and writes the outputs
// named by config. The merge is the one of merge_count_chunk_spans, so when
// the directories hold the counts of consecutive parts of an input list,
// counted with the same settings, the outputs are byte for byte those of
// run_train on the whole list. Prints like run_train; on failure returns the
// reason in `err` (not printed).
bool run_train_from_chunks(Config config, const std::vector<std::string>& chunk_dirs,
                           std::string& err);

}  // namespace quillmere
