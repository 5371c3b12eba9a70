/*
 * Builds, writes and parses the index that describes a shard of token ids as a list of sequences.
 * Formatting first turns the document starts into checked sequence begins, then derives lengths,
 * byte pointers and document indices from them in file order. Writing puts those finished bytes on
 * disk in one replacement, and parsing walks the same layout back after matching the counts to the
 * size. Both directions go through one pair of byte helpers, so a change to the layout has to be
 * made in the formatter and the parser alike.
 */
#include "tokenize/megatron_index.h"

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/os_error.h"

namespace quillmere::tokenize {

namespace {

// Spelled out char by char so that sizeof gives exactly the nine bytes stored; a string literal
// would add a terminator of its own.
constexpr char kMagic[9] = {'M', 'M', 'I', 'D', 'I', 'D', 'X', '\0', '\0'};
constexpr uint64_t kVersion = 1;
// 9 + 8 + 1 + 8 + 8 = 34 bytes: magic, version, dtype code and the two counts.
constexpr size_t kHeaderBytes = sizeof kMagic + 8 + 1 + 8 + 8;
constexpr uint64_t kMaxLength = 0x7FFFFFFF;

// Shifting instead of copying memory gives little-endian bytes on any host: an int32_t of 258
// becomes 02 01 00 00.
template <typename T>
void put(std::string& out, T value) {
  unsigned char raw[sizeof(T)];
  for (size_t b = 0; b < sizeof(T); ++b) {
    raw[b] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * b));
  }
  out.append(reinterpret_cast<const char*>(raw), sizeof(T));
}

// Inverse of put. It checks no bounds, so the caller must know that sizeof(T) bytes exist at `at`.
// The cast to unsigned char keeps bytes of 0x80 and above from sign-extending over the higher
// ones.
template <typename T>
T get(const std::string& in, size_t at) {
  uint64_t value = 0;
  for (size_t b = 0; b < sizeof(T); ++b) {
    value |= uint64_t(static_cast<unsigned char>(in[at + b])) << (8 * b);
  }
  return static_cast<T>(value);
}

}  // namespace

bool megatron_dtype(uint32_t dtype_bytes, uint8_t& code, std::string& name) {
  if (dtype_bytes == 2) {
    code = 8;
    name = "uint16";
    return true;
  }
  if (dtype_bytes == 4) {
    code = 4;
    name = "int32";
    return true;
  }
  return false;
}

// Every width but 2 gets the int32 limit; refusing unsupported widths is left to megatron_dtype.
uint32_t megatron_max_id(uint32_t dtype_bytes) {
  return dtype_bytes == 2 ? 0xFFFFu : 0x7FFFFFFFu;
}

bool format_megatron_index(const std::vector<uint64_t>& starts, uint64_t num_ids,
                           uint32_t dtype_bytes, std::string& bytes, std::string& err) {
  uint8_t code = 0;
  std::string name;
  if (!megatron_dtype(dtype_bytes, code, name)) {
    err = "no Megatron dtype for ids of " + std::to_string(dtype_bytes) + " bytes";
    return false;
  }
  // The sequences: [begin, next begin), the last up to num_ids.
  std::vector<uint64_t> begins;
  begins.reserve(starts.size() + 1);
  // Ids ahead of the first start still need a sequence: starts {5} with 9 ids give begins {0, 5}
  // and lengths 5 and 4. An empty shard gets no sequence at all.
  if (num_ids != 0 && (starts.empty() || starts.front() != 0)) begins.push_back(0);
  for (uint64_t s : starts) {
    // `<=` refuses repeated starts too, so no sequence is empty: {0, 3, 3} fails at the second 3.
    if (s >= num_ids || (!begins.empty() && s <= begins.back())) {
      err = "document starts out of order or beyond the shard's " + std::to_string(num_ids) +
            " ids";
      return false;
    }
    begins.push_back(s);
  }
  const uint64_t count = begins.size();
  bytes.clear();
  // Each sequence takes 4 + 8 + 8 = 20 bytes (length, pointer, document index), and the document
  // indices have one extra entry of 8. Three sequences make 34 + 60 + 8 = 102 bytes.
  bytes.reserve(kHeaderBytes + count * 20 + 8);
  bytes.append(kMagic, sizeof kMagic);
  put<uint64_t>(bytes, kVersion);
  put<uint8_t>(bytes, code);
  put<uint64_t>(bytes, count);
  put<uint64_t>(bytes, count + 1);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t end = i + 1 < count ? begins[i + 1] : num_ids;
    const uint64_t length = end - begins[i];
    // Checked before the narrowing cast below, which would otherwise store a wrong length. On this
    // failure `bytes` is left partly filled.
    if (length > kMaxLength) {
      err = "a document of " + std::to_string(length) +
            " ids is longer than a Megatron sequence can be (2147483647)";
      return false;
    }
    put<int32_t>(bytes, static_cast<int32_t>(length));
  }
  for (uint64_t i = 0; i < count; ++i) {
    // Pointers count bytes, not ids: begins {0, 5} with 2-byte ids are stored as 0 and 10.
    put<int64_t>(bytes, static_cast<int64_t>(begins[i] * dtype_bytes));
  }
  for (uint64_t i = 0; i <= count; ++i) put<int64_t>(bytes, static_cast<int64_t>(i));
  return true;
}

bool write_megatron_index(const std::filesystem::path& path, const std::vector<uint64_t>& starts,
                          uint64_t num_ids, uint32_t dtype_bytes, std::string& err) {
  std::string bytes;
  if (!format_megatron_index(starts, num_ids, dtype_bytes, bytes, err)) return false;
  // Cleared so that a value left by some earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  if (replace_file(path.string(), bytes) != FileReplace::ok) {
    err = "failed to write Megatron index: " + path.string() + os_reason(errno);
    return false;
  }
  return true;
}

bool parse_megatron_index(const std::string& bytes, MegatronIndex& index, std::string& err) {
  index = MegatronIndex{};
  if (bytes.size() < kHeaderBytes) {
    err = "Megatron index is shorter than its header (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    err = "not a Megatron index (magic bytes differ)";
    return false;
  }
  size_t at = sizeof kMagic;
  const uint64_t version = get<uint64_t>(bytes, at);
  at += 8;
  if (version != kVersion) {
    err = "unsupported Megatron index version " + std::to_string(version);
    return false;
  }
  index.dtype_code = get<uint8_t>(bytes, at);
  at += 1;
  const uint64_t count = get<uint64_t>(bytes, at);
  at += 8;
  const uint64_t doc_count = get<uint64_t>(bytes, at);
  at += 8;
  // Check the counts against the bytes there before allocating anything.
  const uint64_t rest = bytes.size() - at;
  // The divisions bound both counts first, so the products cannot wrap and a huge count never
  // reaches resize. For three sequences the rest must be 3 * 12 + 4 * 8 = 68 bytes exactly.
  if (count > rest / 12 || doc_count > rest / 8 || count * 12 + doc_count * 8 != rest) {
    err = "Megatron index counts (" + std::to_string(count) + " sequences, " +
          std::to_string(doc_count) + " document indices) do not match its " +
          std::to_string(bytes.size()) + " bytes";
    return false;
  }
  index.lengths.resize(count);
  index.pointers.resize(count);
  index.document_indices.resize(doc_count);
  // `at` runs on through the three loops, so their order has to match the order in which the
  // arrays were written.
  for (uint64_t i = 0; i < count; ++i, at += 4) index.lengths[i] = get<int32_t>(bytes, at);
  for (uint64_t i = 0; i < count; ++i, at += 8) index.pointers[i] = get<int64_t>(bytes, at);
  for (uint64_t i = 0; i < doc_count; ++i, at += 8) {
    index.document_indices[i] = get<int64_t>(bytes, at);
  }
  return true;
}

}  // namespace quillmere::tokenize
