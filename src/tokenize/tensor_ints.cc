/*
 * Packs integer ids into a contiguous byte buffer of a chosen element type, and maps dtype names
 * to those types. The flat and padded entry points all reach pack_into, which turns the runtime
 * type into an instance of pack_as, where the range check and the copy happen. The buffer is
 * resized before any range is checked, so a failed range check leaves it sized but without usable
 * contents.
 */
#include "tokenize/tensor_ints.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace quillmere::tokenize {
namespace {

// Range first, then a plain converting copy: both loops vectorize, which a
// check inside the copy loop would prevent.
template <class Out, class In>
bool pack_as(std::span<const In> values, unsigned char* dst) {
  if (!values.empty()) {
    // The extremes decide for the whole span: if both fit Out, so does everything between them. An
    // empty span has no extremes to dereference, hence the guard.
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    if (!std::in_range<Out>(*lo) || !std::in_range<Out>(*hi)) return false;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const Out v = static_cast<Out>(values[i]);
    // memcpy because dst is a plain byte pointer; the buffer need not be aligned for Out.
    std::memcpy(dst + i * sizeof(Out), &v, sizeof(Out));
  }
  return true;
}

template <class In>
bool pack_into(std::span<const In> values, TensorIntType type, unsigned char* dst) {
  switch (type) {
    case TensorIntType::int64: return pack_as<int64_t>(values, dst);
    case TensorIntType::int32: return pack_as<int32_t>(values, dst);
    case TensorIntType::int16: return pack_as<int16_t>(values, dst);
    case TensorIntType::uint8: return pack_as<uint8_t>(values, dst);
  }
  return false;
}

template <class In>
bool pack(std::span<const In> values, TensorIntType type, std::vector<unsigned char>& out) {
  out.resize(values.size() * tensor_int_type_size(type));
  return pack_into(values, type, out.data());
}

}  // namespace

// On an unknown name `type` keeps its previous value.
bool tensor_int_type_from_name(std::string_view name, TensorIntType& type) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "int64" || lower == "long") type = TensorIntType::int64;
  else if (lower == "int32") type = TensorIntType::int32;
  else if (lower == "int16" || lower == "short") type = TensorIntType::int16;
  else if (lower == "uint8") type = TensorIntType::uint8;
  else return false;
  return true;
}

bool tensor_int_type_for_dtype(std::string_view name, TensorIntType& type, std::string& err) {
  if (tensor_int_type_from_name(name, type)) return true;
  err = "unsupported torch dtype: " + std::string(name);
  return false;
}

const char* tensor_int_type_name(TensorIntType type) {
  switch (type) {
    case TensorIntType::int64: return "int64";
    case TensorIntType::int32: return "int32";
    case TensorIntType::int16: return "int16";
    case TensorIntType::uint8: return "uint8";
  }
  return "int64";
}

size_t tensor_int_type_size(TensorIntType type) {
  switch (type) {
    case TensorIntType::int64: return 8;
    case TensorIntType::int32: return 4;
    case TensorIntType::int16: return 2;
    case TensorIntType::uint8: return 1;
  }
  return 8;
}

bool pack_tensor_ints(std::span<const uint32_t> values, TensorIntType type,
                      std::vector<unsigned char>& out) {
  return pack(values, type, out);
}

bool pack_tensor_ints(std::span<const int64_t> values, TensorIntType type,
                      std::vector<unsigned char>& out) {
  return pack(values, type, out);
}

bool pack_padded_rows(const std::vector<std::vector<uint32_t>>& rows, size_t width, int64_t pad,
                      TensorIntType type, std::vector<unsigned char>& out) {
  const size_t elem = tensor_int_type_size(type);
  // For rows {5, 6} and {7}, width 3 and int16 this is 2 * 3 * 2 = 12 bytes; the second row starts
  // at byte 6.
  out.resize(rows.size() * width * elem);
  const int64_t pad_row[1] = {pad};
  std::vector<unsigned char> pad_bytes(elem);
  bool pad_fits = true;
  bool pad_checked = false;
  unsigned char* dst = out.data();
  for (const auto& row : rows) {
    // Must precede the copy: a longer row would spill into the next row or past the buffer.
    if (row.size() > width) return false;
    if (!pack_into(std::span<const uint32_t>(row), type, dst)) return false;
    dst += row.size() * elem;
    if (row.size() < width) {
      if (!pad_checked) {
        // The pad is converted once, at the first short row, and its bytes are reused. It goes
        // through the int64_t instance so that negative pads are judged correctly: -100 fits int16
        // but not uint8. When all rows are full, an unfit pad does no harm.
        pad_fits = pack_into(std::span<const int64_t>(pad_row), type, pad_bytes.data());
        pad_checked = true;
      }
      if (!pad_fits) return false;
      for (size_t i = row.size(); i < width; ++i, dst += elem) std::memcpy(dst, pad_bytes.data(), elem);
    }
  }
  return true;
}

size_t padded_width(const std::vector<std::vector<uint32_t>>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  return width;
}

bool pack_tensor_view(std::span<const uint32_t> values, TensorIntType type,
                      std::vector<unsigned char>& out) {
  // Empty input returns before pack runs, so `out` keeps its old contents.
  return !values.empty() && pack(values, type, out);
}

bool pack_tensor_view(std::span<const int64_t> values, TensorIntType type,
                      std::vector<unsigned char>& out) {
  return !values.empty() && pack(values, type, out);
}

bool pack_padded_view(const std::vector<std::vector<uint32_t>>& rows, int64_t pad,
                      TensorIntType type, std::vector<unsigned char>& out) {
  const size_t width = padded_width(rows);
  // Width 0 covers both no rows and rows that are all empty. Otherwise the width is the longest
  // row's, so the length check in pack_padded_rows cannot fail.
  return width > 0 && pack_padded_rows(rows, width, pad, type, out);
}

}  // namespace quillmere::tokenize
