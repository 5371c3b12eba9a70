#include "train/chunk_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace quillmere {
namespace {

constexpr char kMagicV1[4] = {'C', 'B', 'K', '1'};
constexpr char kMagicV2[4] = {'C', 'B', 'K', '2'};
constexpr char kMagicV3[4] = {'C', 'B', 'K', '3'};

// zlib cannot expand data by more than about 1032:1; anything announcing
// more is damaged, and must not make us allocate its claim.
constexpr uint64_t kMaxInflateRatio = 1032;

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 8);
}

void put_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get_u64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool read_exact(std::FILE* f, void* out, size_t n) { return std::fread(out, 1, n, f) == n; }

// Bytes from the current position to the end of the file.
bool remaining_bytes(std::FILE* f, uint64_t& out) {
  const off_t here = ftello(f);
  if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(f);
  if (end < here || fseeko(f, here, SEEK_SET) != 0) return false;
  out = static_cast<uint64_t>(end - here);
  return true;
}

// Bytes of an entry's count: 4 in versions 1 and 2 (read widened to 64
// bits), 8 in version 3.
size_t count_bytes_for(uint32_t version) { return version >= 3 ? 8 : 4; }

// Versions 2 and 3: the compressed payload and its two sizes, inflated into
// `out.bytes`.
bool read_compressed_payload(std::FILE* f, ChunkRecords& out) {
  unsigned char sizes[16];
  if (!read_exact(f, sizes, 16)) return false;
  const uint64_t raw_bytes = get_u64(sizes);
  const uint64_t compressed_bytes = get_u64(sizes + 8);
  if (raw_bytes == 0) return out.entries == 0;
  if (compressed_bytes == 0) return false;
  // Every record takes at least 4 + width bytes; check all claims against the
  // file before allocating anything for them.
  if (out.entries > raw_bytes / (4 + out.width)) return false;
  uint64_t left = 0;
  if (!remaining_bytes(f, left) || left < compressed_bytes) return false;
  if (raw_bytes / kMaxInflateRatio > compressed_bytes) return false;
  if (raw_bytes > std::numeric_limits<uLongf>::max() ||
      compressed_bytes > std::numeric_limits<uLong>::max()) {
    return false;
  }
  std::vector<unsigned char> compressed(compressed_bytes);
  if (!read_exact(f, compressed.data(), compressed.size())) return false;
  out.bytes.assign(raw_bytes, '\0');
  uLongf raw_len = static_cast<uLongf>(raw_bytes);
  return uncompress(reinterpret_cast<Bytef*>(out.bytes.data()), &raw_len, compressed.data(),
                    static_cast<uLong>(compressed.size())) == Z_OK &&
         raw_len == raw_bytes;
}

// Version 1: the raw records, up to the end of the file. Trailing bytes
// after the announced records were always ignored in this version.
bool read_v1_records(std::FILE* f, ChunkRecords& out) {
  uint64_t left = 0;
  if (!remaining_bytes(f, left)) return false;
  // A record takes at least 8 bytes: an announcement beyond the file is
  // damage, and must not make us read on.
  if (out.entries > left / 8) return false;
  out.bytes.assign(left, '\0');
  out.exact_end = false;
  return left == 0 || read_exact(f, out.bytes.data(), left);
}

}  // namespace

void add_chunk_count(GlobalCounts& global, std::string_view word, uint64_t count,
                     TopKTrimmer<uint64_t>* trimmer) {
  auto it = global.find(word);
  if (it != global.end()) {
    it.value() += count;
  } else {
    global.emplace(std::string(word), count);
    if (trimmer != nullptr) trimmer->added(word, count);
  }
}

std::string chunk_path_for_id(const Config& config, uint64_t id) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(id));
  return config.chunk_dir + "/chunk_" + digits + ".cbk";
}

bool write_chunk_file(const std::string& path, const WordCounts& counts, uint64_t docs) {
  std::string raw;
  size_t raw_size = 0;
  for (auto it = counts.begin(); it != counts.end(); ++it) raw_size += 12 + it->first.size();
  raw.reserve(raw_size);
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it->first.size() > std::numeric_limits<uint32_t>::max()) return false;
    put_u32(raw, static_cast<uint32_t>(it->first.size()));
    raw += it->first;
    put_u64(raw, it->second);
  }
  uLongf compressed_len = compressBound(static_cast<uLong>(raw.size()));
  // Left unset: only the pages the compressed bytes reach are touched.
  const auto compressed = std::make_unique_for_overwrite<unsigned char[]>(compressed_len);
  if (compress2(compressed.get(), &compressed_len,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                1) != Z_OK) {
    return false;
  }

  char header[kChunkV2HeaderBytes];
  std::memcpy(header, kMagicV3, 4);
  header[4] = 3, header[5] = 0, header[6] = 0, header[7] = 0;
  put_u64(header + 8, docs);
  put_u64(header + 16, counts.size());
  put_u64(header + 24, raw.size());
  put_u64(header + 32, compressed_len);

  // A crash while writing must never leave a file under the final name whose
  // header reads well but whose payload is cut: write aside, then rename.
  const std::string tmp_path = path + ".tmp";
  errno = 0;
  std::FILE* f = std::fopen(tmp_path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
            std::fwrite(compressed.get(), 1, compressed_len, f) == compressed_len &&
            std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  ok = (std::fclose(f) == 0) && ok;
  ok = ok && std::rename(tmp_path.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int reason = errno;  // the write's, not the clean-up's
    std::remove(tmp_path.c_str());
    errno = reason;
  }
  return ok;
}

namespace {

// Reads and checks the 24 bytes that both versions start with.
bool read_common_header(std::FILE* f, ChunkHeader& h) {
  unsigned char b[24];
  if (!read_exact(f, b, 24)) return false;
  const uint32_t version = get_u32(b + 4);
  const bool v1 = std::memcmp(b, kMagicV1, 4) == 0 && version == 1;
  const bool v2 = std::memcmp(b, kMagicV2, 4) == 0 && version == 2;
  const bool v3 = std::memcmp(b, kMagicV3, 4) == 0 && version == 3;
  if (!v1 && !v2 && !v3) return false;
  std::memcpy(h.magic, b, 4);
  h.version = version;
  h.docs = get_u64(b + 8);
  h.entries = get_u64(b + 16);
  return true;
}

}  // namespace

bool read_chunk_header(const std::string& path, ChunkHeader& header) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  ChunkHeader h;
  if (!read_common_header(f.get(), h)) return false;
  if (h.version != 1) {
    unsigned char sizes[16];
    if (!read_exact(f.get(), sizes, 16)) return false;
    h.raw_bytes = get_u64(sizes);
    h.compressed_bytes = get_u64(sizes + 8);
  }
  header = h;
  return true;
}

bool read_chunk_records(const std::string& path, ChunkRecords& out) {
  out = ChunkRecords{};
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  ChunkHeader h;
  if (!read_common_header(f.get(), h)) return false;
  out.docs = h.docs;
  out.entries = h.entries;
  out.width = count_bytes_for(h.version);
  const bool read = h.version == 1 ? read_v1_records(f.get(), out)
                                   : read_compressed_payload(f.get(), out);
  // The records are parsed once here, so that visiting them cannot fail.
  return read && for_each_chunk_record(out, [](std::string_view, uint64_t) {});
}

bool merge_chunk_file(const std::string& path, GlobalCounts& global, uint64_t* docs_total,
                      TopKTrimmer<uint64_t>* trimmer) {
  ChunkRecords records;
  if (!read_chunk_records(path, records)) return false;
  if (docs_total) *docs_total += records.docs;
  for_each_chunk_record(records, [&](std::string_view word, uint64_t count) {
    add_chunk_count(global, word, count, trimmer);
  });
  return true;
}

}  // namespace quillmere
