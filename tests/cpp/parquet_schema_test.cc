/*
 * Tests the steps between raw footer bytes and the first page: parsing the metadata, flattening
 * the schema into leaf columns, choosing the text column and listing the offsets where its chunk
 * may start. Schemas are given as flat depth-first lists, as the footer stores them, and leaf
 * indexes follow that order. No Parquet file is read; metadata bytes come from the Thrift writer,
 * and the "f.parquet" passed to the chooser only appears in messages.
 */
#include "inputs/parquet/parquet_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inputs/parquet/parquet_column_chunk.h"
#include "inputs/parquet/parquet_metadata.h"
#include "parquet_test_support.h"

namespace quillmere {
namespace {

// Zero children marks a leaf. Repetition is 0 for required, 1 for optional and 2 for repeated;
// type is -1 for none, as in groups, 6 for BYTE_ARRAY and 2 for a 64-bit integer.
ParquetSchemaElement element(const std::string& name, int32_t children, int32_t repetition = 0,
                             int32_t type = -1) {
  ParquetSchemaElement e;
  e.name = name;
  e.num_children = children;
  e.repetition_type = repetition;
  e.type = type;
  return e;
}

// root { optional group meta { required text; optional lang }; optional text;
//        repeated group tags { optional element } ; optional int64 id }
std::vector<ParquetSchemaElement> sample_schema() {
  // The child counts alone rebuild the tree: meta takes the next two elements, then the root goes
  // on with text. The leaves come out as 0 meta.text, 1 meta.lang, 2 text, 3 tags.element and 4
  // id, and later tests rely on these indexes.
  return {element("schema", 4),       element("meta", 2, 1),
          element("text", 0, 0, 6),   element("lang", 0, 1, 6),
          element("text", 0, 1, 6),   element("tags", 1, 2),
          element("element", 0, 1, 6), element("id", 0, 1, 2)};
}

TEST(ParquetSchema, FlattensDepthFirstWithLevels) {
  std::vector<ParquetLeafColumn> leaves;
  ASSERT_TRUE(build_parquet_leaf_columns(sample_schema(), leaves));
  ASSERT_EQ(leaves.size(), 5u);
  // The root's name is not part of a path.
  EXPECT_EQ(leaves[0].path, (std::vector<std::string>{"meta", "text"}));
  // Optional meta adds one level and required text adds none.
  EXPECT_EQ(leaves[0].max_definition_level, 1);
  EXPECT_EQ(leaves[1].path, (std::vector<std::string>{"meta", "lang"}));
  EXPECT_EQ(leaves[1].max_definition_level, 2);
  EXPECT_EQ(leaves[2].path, (std::vector<std::string>{"text"}));
  EXPECT_EQ(leaves[3].path, (std::vector<std::string>{"tags", "element"}));
  // A repeated group adds one to both kinds of level; the optional element adds one more
  // definition level.
  EXPECT_EQ(leaves[3].max_definition_level, 2);
  EXPECT_EQ(leaves[3].max_repetition_level, 1);
  EXPECT_EQ(leaves[4].physical_type, 2);
}

TEST(ParquetSchema, MalformedTrees) {
  std::vector<ParquetLeafColumn> leaves;
  // The root promises three children but the list ends after one.
  EXPECT_FALSE(build_parquet_leaf_columns({element("schema", 3), element("a", 0)}, leaves));
  // Here the shortage is one level down: g needs two children and only one is left.
  EXPECT_FALSE(build_parquet_leaf_columns({element("schema", 1), element("g", 2), element("a", 0)},
                                          leaves));
  // Elements after the root's subtree are ignored.
  ASSERT_TRUE(build_parquet_leaf_columns({element("schema", 1), element("a", 0), element("b", 0)},
                                         leaves));
  EXPECT_EQ(leaves.size(), 1u);
  // Nesting far deeper than 16-bit levels allow fails instead of wrapping.
  std::vector<ParquetSchemaElement> deep = {element("schema", 1)};
  // With the optional leaf this would need definition level 40001, while a signed 16-bit level
  // ends at 32767.
  for (int i = 0; i < 40000; ++i) deep.push_back(element("g", 1, 1));
  deep.push_back(element("leaf", 0, 1, 6));
  EXPECT_FALSE(build_parquet_leaf_columns(deep, leaves));
  // Deep but within range works without recursion.
  deep.resize(20001);
  // The list now holds the root and 20000 optional groups. A required leaf adds a path part but no
  // level, hence 20001 names and level 20000.
  deep.push_back(element("leaf", 0, 0, 6));
  ASSERT_TRUE(build_parquet_leaf_columns(deep, leaves));
  // The vector already held a leaf from the earlier success, so a size of one also shows that
  // results are replaced and not appended.
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].path.size(), 20001u);
  EXPECT_EQ(leaves[0].max_definition_level, 20000);
}

TEST(ParquetSchema, ChoosesTheTextColumn) {
  std::vector<ParquetLeafColumn> leaves;
  ASSERT_TRUE(build_parquet_leaf_columns(sample_schema(), leaves));
  struct Case {
    std::string field;
    size_t index;
  };
  // A plain "text" must pick the top-level column at 2, although meta.text comes first at 0.
  // "lang" has no top-level match and falls back to the nested leaf.
  for (const auto& c : std::vector<Case>{{"text", 2},
                                         {"meta.text", 0},
                                         {"meta..text", 0},
                                         {".meta.text.", 0},
                                         {"lang", 1}}) {
    // No leaf has this index, so a call that succeeds without setting it is caught.
    size_t index = 99;
    std::string err;
    ASSERT_TRUE(choose_parquet_text_column(leaves, c.field, "f.parquet", index, err))
        << c.field << ": " << err;
    EXPECT_EQ(index, c.index) << c.field;
  }
  struct Bad {
    std::string field;
    std::string message;
  };
  // A name that matches an unusable column gets the reason it is unusable, not the "not found"
  // message.
  for (const auto& c : std::vector<Bad>{
           {"nope", "parquet text field not found: nope in f.parquet"},
           // one part only: compared whole, so the trailing dot stays
           {"text.", "parquet text field not found: text. in f.parquet"},
           {"meta.nope", "parquet text field not found: meta.nope in f.parquet"},
           {"element", "repeated parquet field is not supported for text extraction: element in f.parquet"},
           {"id", "parquet field type is not BYTE_ARRAY for text extraction: id in f.parquet"}}) {
    size_t index = 0;
    std::string err;
    EXPECT_FALSE(choose_parquet_text_column(leaves, c.field, "f.parquet", index, err));
    EXPECT_EQ(err, c.message);
  }
}

TEST(ParquetSchema, NestedLeafFoundByItsLastNameWhenNoTopLevelOne) {
  std::vector<ParquetLeafColumn> leaves;
  ASSERT_TRUE(build_parquet_leaf_columns(
      {element("schema", 2), element("a", 1), element("body", 0, 1, 6), element("b", 1),
       element("body", 0, 0, 6)},
      leaves));
  size_t index = 9;
  std::string err;
  ASSERT_TRUE(choose_parquet_text_column(leaves, "body", "f", index, err));
  // Both groups hold a body, and the first in schema order wins. The full path below is the way to
  // reach the second.
  EXPECT_EQ(index, 0u);
  ASSERT_TRUE(choose_parquet_text_column(leaves, "b.body", "f", index, err));
  EXPECT_EQ(index, 1u);
}

TEST(ParquetColumnStarts, PrimaryThenAlternative) {
  struct Case {
    int64_t dict, data, file;
    std::vector<int64_t> starts;
  };
  // Offsets of -1 are absent, and the file size passed below is 1000. The dictionary and data
  // offsets are tried smallest first. The file offset comes last even when it is smaller, as in
  // {50, 4}, and a repeated offset is listed once.
  const std::vector<Case> cases = {
      {4, 100, -1, {4, 100}},
      {100, 4, -1, {4, 100}},
      {-1, -1, 4, {4}},
      {-1, 50, 4, {50, 4}},
      {-1, 50, 50, {50}},
      {20, -1, -1, {20}},
      {-1, -1, -1, {}},
      {5000, 4, -1, {4}},        // the dictionary offset lies outside the file
      {5000, 6000, 7000, {}},    // nothing inside the file
      {INT64_MAX, 8, -1, {8}},   // the largest value is never a valid page offset
  };
  for (const auto& c : cases) {
    ParquetColumnChunk chunk;
    chunk.dictionary_page_offset = c.dict;
    chunk.data_page_offset = c.data;
    chunk.file_offset = c.file;
    EXPECT_EQ(parquet_column_start_offsets(chunk, 1000), c.starts)
        << c.dict << " " << c.data << " " << c.file;
  }
}

TEST(ParquetMetadata, ContextNamesTheThreeOffsets) {
  // The file offset is left unset to show that it defaults to -1.
  ParquetColumnChunk chunk;
  chunk.data_page_offset = 100;
  chunk.dictionary_page_offset = 4;
  EXPECT_EQ(parquet_column_context(chunk), "data=100, dict=4, file=-1");
}

TEST(ParquetMetadata, SkipsUnknownFieldsAndRejectsDoublesAndWrongTypes) {
  using W = testing_support::ThriftWriter;
  auto parse = [](const std::string& bytes, ParquetFileMetaData& meta) {
    return parse_parquet_file_metadata(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size(), meta);
  };
  W w;
  w.begin_struct();
  // Field 1 is an integer in a normal footer; a binary value there must be skipped by its own wire
  // type.
  w.binary(1, "unknown binary");
  w.list(2, 12, 1);
  // List elements carry no field header, so the struct is opened directly.
  w.begin_struct();
  w.binary(4, "root");
  w.list(7, 5, 2);  // unknown list inside an element
  w.zigzag(1);
  w.zigzag(2);
  // Closing the element brings back the outer struct's last id, 2, so the next field is written as
  // a step of one.
  w.end_struct();
  w.i64(3, 42);
  w.list(4, 5, 2);  // row groups that are not structs: skipped
  w.zigzag(1);
  w.zigzag(2);
  // The step from 4 to 200 is more than the 15 a short header can hold, so the id is written out
  // after the type byte.
  w.i32(200, 7);  // unknown field with an explicit id
  w.end_struct();
  ParquetFileMetaData meta;
  ASSERT_TRUE(parse(w.bytes, meta));
  ASSERT_EQ(meta.schema.size(), 1u);
  EXPECT_EQ(meta.schema[0].name, "root");
  // The element gave no type, so the default must remain.
  EXPECT_EQ(meta.schema[0].type, -1);
  EXPECT_EQ(meta.num_rows, 42);
  EXPECT_TRUE(meta.row_groups.empty());
  // Every truncation fails: the stop byte is the only way to succeed.
  for (size_t n = 0; n < w.bytes.size(); ++n) {
    EXPECT_FALSE(parse(w.bytes.substr(0, n), meta)) << n;
  }

  W dbl;
  dbl.begin_struct();
  // Type 7 is a double, and its eight bytes follow. The field is unknown, but the parser still has
  // to fail on it.
  dbl.field(10, 7);
  dbl.bytes.append(8, '\0');
  dbl.end_struct();
  EXPECT_FALSE(parse(dbl.bytes, meta));

  W wrong;
  wrong.begin_struct();
  // Unlike field 1 above, this field is one the parser uses, so a wrong type is an error and is
  // not skipped.
  wrong.i32(3, 42);  // num_rows must be a 64-bit field
  wrong.end_struct();
  EXPECT_FALSE(parse(wrong.bytes, meta));
}

}  // namespace
}  // namespace quillmere
