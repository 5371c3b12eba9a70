// Integer element types of id tensors, and packing ids into their memory
// layout so that a tensor can be made with one copy instead of one Python int
// per id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::tokenize {

enum class TensorIntType { int64, int32, int16, uint8 };

// The element type of id tensors when the caller names none.
inline constexpr TensorIntType kDefaultTensorIntType = TensorIntType::int64;

// "int64" or "long", "int32", "int16" or "short", "uint8", compared after
// lowering ASCII letters. False for any other name.
bool tensor_int_type_from_name(std::string_view name, TensorIntType& type);

// tensor_int_type_from_name, failing with "unsupported torch dtype: " and
// `name` in `err`.
bool tensor_int_type_for_dtype(std::string_view name, TensorIntType& type, std::string& err);

// The canonical name ("int64", "int32", "int16", "uint8"), which is also the
// name of the type's dtype attribute in torch.
const char* tensor_int_type_name(TensorIntType type);

size_t tensor_int_type_size(TensorIntType type);

// Writes `values` into `out` (resized to values.size() elements of `type`,
// native byte order). False when a value lies outside the range of `type`;
// `out` is then unspecified, and callers let the tensor library decide what
// such a value means (it may wrap or reject it).
bool pack_tensor_ints(std::span<const uint32_t> values, TensorIntType type,
                      std::vector<unsigned char>& out);
bool pack_tensor_ints(std::span<const int64_t> values, TensorIntType type,
                      std::vector<unsigned char>& out);

// Lays out `rows` as a rows.size() by `width` matrix in row order, each row
// followed by `pad` up to `width` (every row must be at most `width` long).
// False when an id, or `pad` where it is written, lies outside `type`.
bool pack_padded_rows(const std::vector<std::vector<uint32_t>>& rows, size_t width, int64_t pad,
                      TensorIntType type, std::vector<unsigned char>& out);

// The length of the longest of `rows` (0 when there are none).
size_t padded_width(const std::vector<std::vector<uint32_t>>& rows);

// The packing a tensor library can view without copying per element: as
// pack_tensor_ints and pack_padded_rows (at padded_width(rows)), but false
// as well when there is no element at all, since an empty buffer cannot be
// viewed. On false the caller builds the tensor from the values as a list.
bool pack_tensor_view(std::span<const uint32_t> values, TensorIntType type,
                      std::vector<unsigned char>& out);
bool pack_tensor_view(std::span<const int64_t> values, TensorIntType type,
                      std::vector<unsigned char>& out);
bool pack_padded_view(const std::vector<std::vector<uint32_t>>& rows, int64_t pad,
                      TensorIntType type, std::vector<unsigned char>& out);

}  // namespace quillmere::tokenize
