// meta.json: the description of a finished token stream, written as fixed
// text line by line so its layout is part of the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenize/args.h"
#include "tokenize/run_types.h"

namespace quillmere::tokenize {

// Writes meta.json at `path`, replacing it only once complete (a failure
// leaves the previous file intact). An id of -1 means none: "eos_token"
// and "eos_id" are null unless `add_eos` is on and `eos_id` >= 0, "bos_token"
// and "bos_id" are null when `bos_token` is empty. The counts come from the
// run's `totals`: "num_docs", "num_skipped", "num_truncated_docs" and
// "num_truncated_code_points" (the max_chars cuts and the code points they
// left out), "num_bad_records" (input lines that are not JSON objects) and
// "total_tokens". The layout block names each shard's document index,
// "shards/train_NNNNNN.idx" (doc_index.h), or null when the stream has
// neither an end nor a begin id. With `args.output_format` "megatron" (the
// caller passes the resolved name) "output_format": "megatron" follows
// "dtype", and the layout block has "doc_index": null, "output_format" and
// "megatron_index": "shards/train_NNNNNN.idx" (megatron_index.h); for flat
// shards neither key is written. Errors: "failed to write meta.json: " / "failed to flush
// meta.json: " followed by the path.
bool write_meta_json(const std::string& path, const Args& args, const std::string& data_glob,
                     const std::string& data_list, const std::vector<std::string>& input_files,
                     size_t vocab_size, const std::string& dtype_name, int64_t eos_id,
                     int64_t bos_id, const PartResult& totals,
                     const std::vector<ShardInfo>& shards, size_t num_reused_files,
                     std::string& err);

namespace detail {

// Local time as "%Y-%m-%d %H:%M:%S".
std::string now_string();

// The whole document for a given creation time; write_meta_json writes
// exactly this with now_string().
std::string format_meta_json(const std::string& created_at, const Args& args,
                             const std::string& data_glob, const std::string& data_list,
                             const std::vector<std::string>& input_files, size_t vocab_size,
                             const std::string& dtype_name, int64_t eos_id, int64_t bos_id,
                             const PartResult& totals, const std::vector<ShardInfo>& shards,
                             size_t num_reused_files);

}  // namespace detail
}  // namespace quillmere::tokenize
