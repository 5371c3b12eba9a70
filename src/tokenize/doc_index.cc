/*
 * Finds where documents begin in the ids of a shard and stores those positions as its index. A
 * boundary rule chosen from the framing ids drives one scanner, which takes ids already in memory
 * or blocks read back from a shard file. The at_start flag carries an open boundary from one scan
 * to the next, so blocks and shards have to be scanned in stream order with the same flag.
 * Rebuilding an index is a full read through that scanner followed by one replacing write.
 */
#include "tokenize/doc_index.h"

#include <algorithm>
#include <bit>
#include <fstream>

#include "common/atomic_file.h"

namespace quillmere::tokenize {

static_assert(std::endian::native == std::endian::little,
              "index entries are little-endian and written straight from memory");

// The end id wins when both are given: eos 2 with bos 1 yields kAfterEnd on id 2. Zero is a valid
// id, so only negative values count as absent.
DocBoundaryRule doc_boundary_rule(int64_t eos_id, int64_t bos_id) {
  DocBoundaryRule rule;
  if (eos_id >= 0) {
    rule.kind = DocBoundaryRule::Kind::kAfterEnd;
    rule.id = static_cast<uint32_t>(eos_id);
  } else if (bos_id >= 0) {
    rule.kind = DocBoundaryRule::Kind::kAtBegin;
    rule.id = static_cast<uint32_t>(bos_id);
  }
  return rule;
}

std::string doc_index_file_name(const std::string& shard_file_name) {
  std::string name = shard_file_name;
  // The length test keeps the subtraction from wrapping on short names; a name without the suffix
  // just gains ".idx".
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".bin") == 0) name.resize(name.size() - 4);
  return name + ".idx";
}

std::string pending_doc_index_file_name(const std::string& shard_file_name) {
  return doc_index_file_name(shard_file_name) + ".tmp";
}

// Performance notes: std::find over the ids is the whole cost (one compare
// per id, no per-document work beyond the push); it runs under the shard
// writer's lock on ids that were just narrowed or written, so they are still
// in cache.
void scan_document_starts(const uint32_t* ids, size_t n, uint64_t base, const DocBoundaryRule& rule,
                          bool& at_start, std::vector<uint64_t>& starts) {
  // Returning before the switch keeps a pending at_start for the next ids; otherwise an empty
  // block would record a document that has no id yet.
  if (n == 0) return;
  const uint32_t* const begin = ids;
  const uint32_t* const end = ids + n;
  switch (rule.kind) {
    case DocBoundaryRule::Kind::kNone:
      return;
    case DocBoundaryRule::Kind::kAtBegin:
      for (const uint32_t* p = std::find(begin, end, rule.id); p != end;
           p = std::find(p + 1, end, rule.id)) {
        starts.push_back(base + static_cast<uint64_t>(p - begin));
      }
      return;
    case DocBoundaryRule::Kind::kAfterEnd: {
      // With base 100, end id 2, at_start true and ids 5 2 7 2, this pushes 100, the loop pushes
      // 102, and the final 2 leaves at_start true for the next call.
      if (at_start) starts.push_back(base);
      at_start = false;
      for (const uint32_t* p = std::find(begin, end, rule.id); p != end;
           p = std::find(p + 1, end, rule.id)) {
        if (p + 1 == end) {
          at_start = true;  // the next document starts with the next call
        } else {
          starts.push_back(base + static_cast<uint64_t>(p + 1 - begin));
        }
      }
      return;
    }
  }
}

bool read_last_id(const std::filesystem::path& path, uint32_t dtype_bytes, uint32_t& id) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  // Also catches a failed tellg, which gives -1. dtype_bytes may be at most 4, the size of the
  // buffer below.
  if (size < static_cast<std::streamoff>(dtype_bytes)) return false;
  in.seekg(size - static_cast<std::streamoff>(dtype_bytes));
  unsigned char bytes[4] = {0, 0, 0, 0};
  in.read(reinterpret_cast<char*>(bytes), dtype_bytes);
  if (!in) return false;
  id = 0;
  for (uint32_t b = 0; b < dtype_bytes; ++b) id |= uint32_t(bytes[b]) << (8 * b);
  return true;
}

bool read_document_starts(const std::filesystem::path& shard_path, uint32_t dtype_bytes,
                          const DocBoundaryRule& rule, bool& at_start,
                          std::vector<uint64_t>& starts, std::string& err) {
  std::ifstream in(shard_path, std::ios::binary);
  if (!in) {
    err = "failed to read shard: " + shard_path.string();
    return false;
  }
  // Read in blocks of ids, widened to 32 bits for the scan.
  constexpr size_t kBlockIds = 1 << 16;
  std::vector<unsigned char> raw(kBlockIds * dtype_bytes);
  std::vector<uint32_t> ids(kBlockIds);
  uint64_t base = 0;
  for (;;) {
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // the stream is tested only after they are scanned.
    const size_t got = static_cast<size_t>(in.gcount());
    // A remainder means the file ends inside an id. Starts from earlier blocks have already been
    // appended by then.
    if (got % dtype_bytes != 0) {
      err = "failed to read shard: " + shard_path.string();
      return false;
    }
    const size_t n = got / dtype_bytes;
    for (size_t i = 0; i < n; ++i) {
      uint32_t id = 0;
      for (uint32_t b = 0; b < dtype_bytes; ++b) id |= uint32_t(raw[i * dtype_bytes + b]) << (8 * b);
      ids[i] = id;
    }
    scan_document_starts(ids.data(), n, base, rule, at_start, starts);
    base += n;
    if (!in) break;
  }
  if (in.bad()) {
    err = "failed to read shard: " + shard_path.string();
    return false;
  }
  return true;
}

bool rebuild_doc_index(const std::filesystem::path& shard_path, uint32_t dtype_bytes,
                       const DocBoundaryRule& rule, bool& at_start,
                       const std::filesystem::path& index_path, std::string& err) {
  std::vector<uint64_t> starts;
  if (!read_document_starts(shard_path, dtype_bytes, rule, at_start, starts, err)) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(starts.data()),
                               starts.size() * sizeof(uint64_t));
  // By now at_start has moved past this shard, even if the write fails.
  if (replace_file(index_path.string(), bytes) != FileReplace::ok) {
    err = "failed to write document index: " + index_path.string();
    return false;
  }
  return true;
}

}  // namespace quillmere::tokenize
