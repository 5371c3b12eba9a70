/*
 * Flattens the depth-first schema list into leaf columns with full paths and level maxima, then
 * resolves a field name to one of them. The walk keeps an explicit stack of open groups and a
 * shared name path that grows and shrinks with it. Leaf positions in the output serve as column
 * indexes, so their order must not change.
 */
#include "inputs/parquet/parquet_schema.h"

#include <limits>

namespace quillmere {

bool build_parquet_leaf_columns(const std::vector<ParquetSchemaElement>& schema,
                                std::vector<ParquetLeafColumn>& out) {
  out.clear();
  // An explicit stack instead of recursion: a hostile schema may nest as
  // deep as its element count.
  struct Frame {
    int64_t children_left;
    int32_t definition_level;
    int32_t repetition_level;
    bool named;  // pushed a name onto `path`
  };
  std::vector<Frame> stack;
  std::vector<std::string> path;
  size_t next = 0;

  // Consumes the next element and adds its own levels to its parent's. Optional group, repeated
  // group, optional leaf gives definition levels 1, 2, 3 and repetition levels 0, 1, 1.
  auto visit = [&](int32_t def, int32_t rep, bool is_root) {
    if (next >= schema.size()) return false;
    const ParquetSchemaElement& e = schema[next++];
    if (!is_root) {
      if (e.repetition_type == kParquetOptional) {
        def += 1;
      } else if (e.repetition_type == kParquetRepeated) {
        def += 1;
        rep += 1;
      }
      // The repetition level never exceeds the definition level, so this one test covers both
      // casts to int16_t.
      if (def > std::numeric_limits<int16_t>::max()) return false;
      path.push_back(e.name);
    }
    if (e.num_children <= 0) {
      // The path is copied into the leaf, after which its name can be popped. A root without
      // children becomes a leaf with an empty path, which find_leaf passes over.
      out.push_back({path, e.type, static_cast<int16_t>(def), static_cast<int16_t>(rep)});
      if (!is_root) path.pop_back();
    } else {
      stack.push_back({e.num_children, def, rep, !is_root});
    }
    return true;
  };

  if (!visit(0, 0, true)) return false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.children_left == 0) {
      if (top.named) path.pop_back();
      stack.pop_back();
      continue;
    }
    // Must precede visit, which may push a frame and reallocate the stack, leaving `top` dangling.
    // The levels are passed by value for the same reason.
    --top.children_left;
    if (!visit(top.definition_level, top.repetition_level, false)) return false;
  }
  return true;
}

namespace {

std::vector<std::string> split_field_name(const std::string& field) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty parts are dropped: "a..b" gives "a" and "b". After the last part `start` is size + 1,
  // which ends the loop.
  while (start <= field.size()) {
    size_t dot = field.find('.', start);
    if (dot == std::string::npos) dot = field.size();
    if (dot > start) parts.push_back(field.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool find_leaf(const std::vector<ParquetLeafColumn>& leaves, const std::string& field,
               size_t& index) {
  const std::vector<std::string> parts = split_field_name(field);
  // Without a full path match the search goes on below, where a leaf whose own name contains the
  // dot can still match.
  if (parts.size() >= 2) {
    for (size_t i = 0; i < leaves.size(); ++i) {
      if (leaves[i].path == parts) {
        index = i;
        return true;
      }
    }
  }
  bool found_nested = false;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const auto& leaf_path = leaves[i].path;
    if (leaf_path.empty() || leaf_path.back() != field) continue;
    if (leaf_path.size() == 1) {
      index = i;
      return true;
    }
    // The first nested match is only remembered, since a later top-level leaf wins: for leaves
    // x.text and text, the field "text" yields index 1.
    if (!found_nested) {
      index = i;
      found_nested = true;
    }
  }
  return found_nested;
}

}  // namespace

bool choose_parquet_text_column(const std::vector<ParquetLeafColumn>& leaves,
                                const std::string& field, const std::string& path,
                                size_t& index, std::string& err) {
  if (!find_leaf(leaves, field, index)) {
    err = "parquet text field not found: " + field + " in " + path;
    return false;
  }
  const ParquetLeafColumn& leaf = leaves[index];
  // Repetition adds up along the path, so a plain leaf inside a repeated group is refused too.
  if (leaf.max_repetition_level != 0) {
    err = "repeated parquet field is not supported for text extraction: " + field + " in " + path;
    return false;
  }
  if (leaf.physical_type != kParquetByteArray) {
    err = "parquet field type is not BYTE_ARRAY for text extraction: " + field + " in " + path;
    return false;
  }
  return true;
}

}  // namespace quillmere
