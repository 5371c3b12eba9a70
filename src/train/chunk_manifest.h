// The record of what decides the content of a chunk directory's files.
//
// Chunk files are reused on resume, so they must have been cut and counted
// from the same inputs with the same settings: otherwise a run would
// silently train on another corpus's counts. The manifest, kept beside the
// chunks, names those inputs and settings; chunks are reused only when it
// matches, and the directory's chunks are cleared before counting afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inputs/sources/input_source.h"
#include "train/config.h"

namespace quillmere {

// config.chunk_dir + "/chunks.manifest".
std::string chunk_manifest_path(const Config& config);

// The manifest text for a run: every input's id, size and modification time
// in order, text_field, the word cutting of config.trainer,
// max_chars_per_doc, records_per_chunk, chunk_docs, top_k and the local cap
// (never the thread count: it changes no chunk).
std::string build_chunk_manifest(const Config& config, const std::vector<InputSource>& inputs,
                                 uint64_t local_cap);

// True when the directory holds a manifest equal to `manifest`.
bool chunk_manifest_matches(const Config& config, const std::string& manifest);

// Prepares chunk_dir for counting afresh: creates it, removes the old
// manifest, removes every chunk file (and leftover temporary chunk file) of
// the naming scheme, then writes `manifest` (via a temporary file and a
// rename). Other files are left alone.
bool start_fresh_chunk_dir(const Config& config, const std::string& manifest, std::string& err);

}  // namespace quillmere
