// The index file of Megatron-LM's indexed dataset: the ".idx" beside a
// ".bin" of token ids that megatron.core's IndexedDataset(path_prefix) opens.
//
// Layout, little-endian throughout (learned from what megatron-core's
// IndexedDatasetBuilder writes and its IndexedDataset reads back):
//   9 bytes   magic "MMIDIDX\0\0"
//   u64       version, 1
//   u8        dtype code of the ids in the .bin (uint8 1, int8 2, int16 3,
//             int32 4, int64 5, float64 6, float32 7, uint16 8; there is no
//             code for uint32 or uint64)
//   u64       sequence count S
//   u64       document-index count D (= documents + 1)
//   i32 x S   sequence lengths, in ids
//   i64 x S   sequence pointers: byte offset of each sequence in the .bin
//   i64 x D   document indices: 0, then the sequence count after each document
// We write one sequence per document, so D = S + 1 and the document
// indices are 0 .. S. The .bin is the ids themselves, nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::tokenize {

// The dtype code and name (numpy spelling) for shard ids of `dtype_bytes`
// bytes: 2 -> uint16 (8), 4 -> int32 (4). Megatron has no unsigned 32-bit
// code; int32 holds the same bytes for every id below 2^31. False for any
// other width.
bool megatron_dtype(uint32_t dtype_bytes, uint8_t& code, std::string& name);

// The largest id a Megatron shard of `dtype_bytes` can hold (65535 or
// 2^31 - 1).
uint32_t megatron_max_id(uint32_t dtype_bytes);

// The bytes of the index of a shard holding `num_ids` ids of `dtype_bytes`
// bytes, whose documents start at `starts` (ascending, shard-relative, each
// below `num_ids`). Position 0 always starts a sequence, also when `starts`
// lacks it. False with a message when a document is longer than a
// sequence length can say (2^31 - 1 ids), the starts are not ascending or in
// range, or the width has no code.
bool format_megatron_index(const std::vector<uint64_t>& starts, uint64_t num_ids,
                           uint32_t dtype_bytes, std::string& bytes, std::string& err);

// format_megatron_index written to `path` (aside and renamed into place, so
// an index on disk is always whole). Errors: as format_megatron_index, or
// "failed to write Megatron index: <path>" with the system's reason.
bool write_megatron_index(const std::filesystem::path& path, const std::vector<uint64_t>& starts,
                          uint64_t num_ids, uint32_t dtype_bytes, std::string& err);

// What an index says; the reader's view for checks and tests.
struct MegatronIndex {
  uint8_t dtype_code = 0;
  std::vector<int32_t> lengths;
  std::vector<int64_t> pointers;
  std::vector<int64_t> document_indices;
};

// Parses index bytes, refusing (with the reason) a wrong magic or version,
// counts that the bytes do not hold, and trailing bytes.
bool parse_megatron_index(const std::string& bytes, MegatronIndex& index, std::string& err);

}  // namespace quillmere::tokenize
