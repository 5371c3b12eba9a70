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

uint64_t get_count(const unsigned char* p, size_t width) {
  return width == 8 ? get_u64(p) : get_u32(p);
}

void add_count(GlobalCounts& global, std::string_view word, uint64_t count,
               TopKTrimmer<uint64_t>* trimmer) {
  auto it = global.find(word);
  if (it != global.end()) {
    it.value() += count;
  } else {
    global.emplace(std::string(word), count);
    if (trimmer != nullptr) trimmer->added(word, count);
  }
}

// Parses exactly `entries` records, each with a count of `width` bytes, that
// must fill `payload` to its end.
bool merge_payload(std::string_view payload, uint64_t entries, size_t width, GlobalCounts& global,
                   TopKTrimmer<uint64_t>* trimmer) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const size_t size = payload.size();
  size_t pos = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (size - pos < 4) return false;
    const uint32_t len = get_u32(p + pos);
    pos += 4;
    if (size - pos < len || size - pos - len < width) return false;
    const std::string_view word(payload.data() + pos, len);
    pos += len;
    add_count(global, word, get_count(p + pos, width), trimmer);
    pos += width;
  }
  return pos == size;
}

bool merge_v1_records(std::FILE* f, uint64_t entries, GlobalCounts& global,
                      TopKTrimmer<uint64_t>* trimmer) {
  uint64_t left = 0;
  if (!remaining_bytes(f, left)) return false;
  std::string word;
  for (uint64_t i = 0; i < entries; ++i) {
    unsigned char len_bytes[4];
    if (left < 4 || !read_exact(f, len_bytes, 4)) return false;
    left -= 4;
    const uint32_t len = get_u32(len_bytes);
    if (left < uint64_t(len) + 4) return false;
    word.resize(len);
    unsigned char count_bytes[4];
    if ((len != 0 && !read_exact(f, word.data(), len)) || !read_exact(f, count_bytes, 4)) {
      return false;
    }
    left -= uint64_t(len) + 4;
    add_count(global, word, get_u32(count_bytes), trimmer);
  }
  return true;
}

// Versions 2 and 3: the compressed payload and its two sizes.
bool merge_compressed_payload(std::FILE* f, uint64_t entries, size_t width, GlobalCounts& global,
                              TopKTrimmer<uint64_t>* trimmer) {
  unsigned char sizes[16];
  if (!read_exact(f, sizes, 16)) return false;
  const uint64_t raw_bytes = get_u64(sizes);
  const uint64_t compressed_bytes = get_u64(sizes + 8);
  if (raw_bytes == 0) return entries == 0;
  if (compressed_bytes == 0) return false;
  // Every record takes at least 4 + width bytes; check all claims against the
  // file before allocating anything for them.
  if (entries > raw_bytes / (4 + width)) return false;
  uint64_t left = 0;
  if (!remaining_bytes(f, left) || left < compressed_bytes) return false;
  if (raw_bytes / kMaxInflateRatio > compressed_bytes) return false;
  if (raw_bytes > std::numeric_limits<uLongf>::max() ||
      compressed_bytes > std::numeric_limits<uLong>::max()) {
    return false;
  }
  std::vector<unsigned char> compressed(compressed_bytes);
  if (!read_exact(f, compressed.data(), compressed.size())) return false;
  std::string raw(raw_bytes, '\0');
  uLongf raw_len = static_cast<uLongf>(raw_bytes);
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, compressed.data(),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      raw_len != raw_bytes) {
    return false;
  }
  return merge_payload(raw, entries, width, global, trimmer);
}

}  // namespace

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
  std::vector<unsigned char> compressed(compressed_len);
  if (compress2(compressed.data(), &compressed_len,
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
            std::fwrite(compressed.data(), 1, compressed_len, f) == compressed_len &&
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

bool merge_chunk_file(const std::string& path, GlobalCounts& global, uint64_t* docs_total,
                      TopKTrimmer<uint64_t>* trimmer) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  ChunkHeader h;
  if (!read_common_header(f.get(), h)) return false;
  if (docs_total) *docs_total += h.docs;
  return h.version == 1
             ? merge_v1_records(f.get(), h.entries, global, trimmer)
             : merge_compressed_payload(f.get(), h.entries, count_bytes_for(h.version), global,
                                        trimmer);
}

}  // namespace quillmere
