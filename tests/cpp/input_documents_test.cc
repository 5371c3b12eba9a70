/*
 * Checks the path from input files to framed token ids: records are read from local files,
 * filtered and cut by length, encoded, wrapped in begin and end ids, and appended to flat arrays
 * with offsets. The fixture writes a tiny word tokenizer into a scratch directory, so expected ids
 * can be worked out by hand. Most tests go through run(), which uses one encoder and one piece
 * cache; the SharedTokenizer tests load the same file and compare the request-driven entry with
 * it. Failure tests pin exact messages, including the refusal of a cache directory that others can
 * write to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "inputs_test_support.h"
#include "test_util.h"
#include "tokenize/input_documents.h"

namespace quillmere::tokenize {
namespace {

using testing_support::ScratchDir;
using testing_support::write_bytes;
using Ids = std::vector<uint32_t>;

// Whole words as tokens: "a" 1, "b" 2, "c" 3, anything else [UNK] 0.
constexpr const char* kWordTokenizer = R"({
  "pre_tokenizer": {"type": "Whitespace"},
  "model": {"type": "WordPiece", "unk_token": "[UNK]",
            "vocab": {"[UNK]": 0, "a": 1, "b": 2, "c": 3, "</s>": 4, "<s>": 5}}})";

class InputDocumentsTest : public ::testing::Test {
 protected:
  // Runs before each test body, so tokenizer.json is already in dir_ for tests that load it again
  // through a SharedTokenizer.
  void SetUp() override {
    const std::string path = dir_.file("tokenizer.json");
    write_bytes(path, kWordTokenizer);
    std::string err;
    ASSERT_TRUE(encoder_.load(path, err)) << err;
  }

  // Fixes the encoder, cache and temp root, leaving the tests to vary inputs and options. The temp
  // root dir_/tmp is not created here; tests that need it to exist make it themselves.
  bool run(const std::vector<std::string>& inputs, const InputDocumentOptions& options,
           InputDocuments& out, std::string& err) {
    return tokenize_input_documents(encoder_, cache_, inputs, dir_.file("tmp"), options, out,
                                    err);
  }

  // Declared first, so it is destroyed last, after the encoder and cache.
  ScratchDir dir_;
  TokenizerEncoder encoder_;
  PieceCache cache_;
};

TEST_F(InputDocumentsTest, DocumentsOfAllInputsInOrder) {
  const std::string first = dir_.file("first.jsonl");
  // Four records but two documents: the empty text and the record without a "text" key add neither
  // ids nor offsets.
  write_bytes(first,
              "{\"text\": \"a b\"}\n{\"text\": \"\"}\n{\"other\": \"c\"}\n{\"text\": \"c\"}\n");
  const std::string second = dir_.file("second.jsonl.gz");
  write_bytes(second, testing_support::gzip_bytes("{\"text\": \"b b b\"}\n"));

  InputDocumentOptions options;
  options.frame.eos = 4;
  InputDocuments docs;
  std::string err;
  ASSERT_TRUE(run({first, second}, options, docs, err)) << err;
  // "a b" gives 1 2, "c" gives 3 and "b b b" gives 2 2 2, each closed by the end id 4. No begin id
  // is set, so none appears.
  EXPECT_EQ(docs.token_ids, (Ids{1, 2, 4, 3, 4, 2, 2, 2, 4}));
  // One entry more than there are documents: document i spans offsets i to i + 1, and the lengths
  // below are the differences 3 - 0, 5 - 3 and 9 - 5, end ids included.
  EXPECT_EQ(docs.doc_offsets, (std::vector<int64_t>{0, 3, 5, 9}));
  EXPECT_EQ(docs.doc_lengths, (std::vector<int64_t>{3, 2, 4}));
  EXPECT_EQ(docs.input_sources, (std::vector<std::string>{first, second}));
  // Indexes into input_sources: two documents come from the first file, one from the second.
  EXPECT_EQ(docs.doc_inputs, (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_EQ(docs.num_docs(), 3u);
  // The reader never delivers empty values, so nothing here was too short.
  EXPECT_EQ(docs.num_skipped, 0u);
}

TEST_F(InputDocumentsTest, ShortRecordsAreSkippedAndLongOnesCut) {
  const std::string path = dir_.file("docs.jsonl");
  // "é" is two bytes but one code point: limits count code points.
  write_bytes(path,
              "{\"text\": \"a\"}\n{\"text\": \"\xC3\xA9 a\"}\n{\"text\": \"a b c a b c\"}\n");
  InputDocumentOptions options;
  // "a" has 1 code point and is skipped. The second text has exactly 3 and stays. "a b c a b c"
  // has 11 and is cut to its first 5, "a b c".
  options.min_chars = 3;
  options.max_chars = 5;
  options.frame.bos = 5;
  InputDocuments docs;
  std::string err;
  ASSERT_TRUE(run({path}, options, docs, err)) << err;
  EXPECT_EQ(docs.num_skipped, 1u);
  // The accented letter is not in the vocabulary, hence the 0 after the first begin id 5.
  EXPECT_EQ(docs.token_ids, (Ids{5, 0, 1, 5, 1, 2, 3}));
  EXPECT_EQ(docs.doc_offsets, (std::vector<int64_t>{0, 3, 7}));

  options.max_chars = 0;  // no limit
  InputDocuments whole;
  ASSERT_TRUE(run({path}, options, whole, err)) << err;
  // Uncut, the last text gives six words plus the begin id, so 7; the minimum of 3 still drops the
  // first record.
  EXPECT_EQ(whole.doc_lengths, (std::vector<int64_t>{3, 7}));
}

TEST_F(InputDocumentsTest, NoInputsGiveNoDocuments) {
  InputDocuments docs;
  std::string err;
  ASSERT_TRUE(run({}, InputDocumentOptions(), docs, err)) << err;
  EXPECT_EQ(docs.num_docs(), 0u);
  EXPECT_TRUE(docs.token_ids.empty());
  // The leading 0 is there even without documents, so the offsets keep their count of documents
  // plus one.
  EXPECT_EQ(docs.doc_offsets, (std::vector<int64_t>{0}));
}

TEST_F(InputDocumentsTest, ReadAndResolveFailuresStopTheCall) {
  InputDocuments docs;
  std::string err;
  const std::string missing = dir_.file("missing.jsonl");
  EXPECT_FALSE(run({missing}, InputDocumentOptions(), docs, err));
  EXPECT_EQ(err, "input does not exist: " + missing);

  const std::string cut = dir_.file("cut.jsonl.xz");
  const std::string xz = testing_support::xz_bytes("{\"text\": \"a\"}\n{\"text\": \"b\"}\n");
  // Losing the last 8 bytes damages the end of the xz stream, so the call must fail even though
  // the records come earlier in the data.
  write_bytes(cut, xz.substr(0, xz.size() - 8));
  err.clear();
  InputDocuments partial;
  EXPECT_FALSE(run({cut}, InputDocumentOptions(), partial, err));
  EXPECT_EQ(err, "failed to read xz lines: " + cut);
}

TEST_F(InputDocumentsTest, RemoteCacheDirectoryIsOwnerOnly) {
  std::string cache_dir, err;
  const std::string root = dir_.file("tmp");
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_TRUE(prepare_temp_remote_cache_dir(root, cache_dir, err)) << err;
  EXPECT_EQ(cache_dir, root + "/quillmere_cpp/remote_inputs");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/quillmere_cpp").c_str(), &st), 0);
  // The root was made with mode 0777, so 0700 here shows that the new directories do not take
  // their mode from the parent. Both levels are checked.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cache_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InputDocumentsTest, OpenRemoteCacheDirectoryIsRefusedBeforeAnyRequest) {
  const std::string root = dir_.file("tmp");
  const std::string app_dir = root + "/quillmere_cpp";
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(app_dir.c_str(), 0700), 0);
  // mkdir's mode is filtered by the umask, chmod's is not; without this call the directory would
  // stay at 0700 and there would be nothing to refuse.
  ASSERT_EQ(::chmod(app_dir.c_str(), 0777), 0);

  InputDocuments docs;
  std::string err;
  // Nothing listens on port 9; the refusal comes before any connection.
  EXPECT_FALSE(run({"http://127.0.0.1:9/data.jsonl"}, InputDocumentOptions(), docs, err));
  // The message names the parent directory quillmere_cpp, the one that is open, not the
  // remote_inputs directory below it.
  EXPECT_EQ(err, "refusing remote cache dir writable by other users: " + app_dir);

  // Local inputs never look at the cache directory.
  const std::string local = dir_.file("local.jsonl");
  write_bytes(local, "{\"text\": \"a\"}\n");
  InputDocuments local_docs;
  ASSERT_TRUE(run({local}, InputDocumentOptions(), local_docs, err)) << err;
  EXPECT_EQ(local_docs.token_ids, (Ids{1}));
}

// The Tokenizer's entry: its begin and end tokens resolved (and checked)
// under its lock, then every document framed with them.
TEST_F(InputDocumentsTest, SharedTokenizerFramesWithItsTokens) {
  const std::string path = dir_.file("docs.jsonl");
  write_bytes(path, "{\"text\": \"a b\"}\n{\"text\": \"c\"}\n");
  SharedTokenizer tokenizer;
  std::string err;
  ASSERT_TRUE(tokenizer.load(dir_.file("tokenizer.json"), err)) << err;
  EncodeRequest request;
  request.bos_token = "<s>";
  request.eos_token = "</s>";
  InputDocumentOptions options;
  options.frame.bos = 0;  // ignored: the request decides
  InputDocuments docs;
  ASSERT_TRUE(tokenize_input_documents(tokenizer, request, {path}, dir_.file("tmp"), options, docs,
                                       err))
      << err;
  // Both documents start with 5, the id of "<s>"; had options.frame.bos been used, they would
  // start with 0.
  EXPECT_EQ(docs.token_ids, (Ids{5, 1, 2, 4, 5, 3, 4}));
  EXPECT_EQ(docs.doc_lengths, (std::vector<int64_t>{4, 3}));

  // "<eos>" is not in the vocabulary, so resolving it fails and no document may reach the output.
  request.eos_token = "<eos>";
  InputDocuments refused;
  EXPECT_FALSE(tokenize_input_documents(tokenizer, request, {path}, dir_.file("tmp"), options,
                                        refused, err));
  EXPECT_EQ(err,
            "eos token not found in tokenizer: <eos> (set --eos-token / eos_token; the file has "
            "no special tokens)");
  EXPECT_EQ(refused.num_docs(), 0u);
}

// The threaded form, in small batches, gives what one thread gives with
// one cache: the same ids, offsets, lengths and inputs.
TEST_F(InputDocumentsTest, ThreadsAndBatchesDoNotChangeTheResult) {
  std::string first, second;
  for (int i = 0; i < 300; ++i) {
    // Lengths vary from 4 to 14 bytes, about 2700 in all, so batches of 200 bytes split the work
    // many times. With i = 0 the text is " b a", starting with a space.
    const std::string text = std::string(i % 7, 'a') + " b" + std::string(i % 5, 'c') + " a";
    (i % 2 ? first : second) += "{\"text\": \"" + text + "\"}\n";
  }
  const std::string a = dir_.file("a.jsonl"), b = dir_.file("b.jsonl");
  write_bytes(a, first);
  write_bytes(b, second);
  SharedTokenizer tokenizer;
  std::string err;
  ASSERT_TRUE(tokenizer.load(dir_.file("tokenizer.json"), err)) << err;
  EncodeRequest request;
  request.eos_token = "</s>";
  InputDocumentOptions options;
  // The serial run takes ids, not token names, so the end token is looked up here to give both
  // forms the same frame.
  options.frame.eos = tokenizer.token_to_id("</s>");
  InputDocuments serial;
  // The single-threaded result is the reference; it must hold all 300 records, or equal but
  // incomplete results could pass below.
  ASSERT_TRUE(run({a, b}, options, serial, err)) << err;
  ASSERT_EQ(serial.num_docs(), 300u);
  // One thread is included so that batching alone is compared with the reference before
  // concurrency comes in.
  for (size_t threads : {1, 2, 8}) {
    request.threads = threads;
    options.batch_text_bytes = 200;  // many batches
    InputDocuments threaded;
    ASSERT_TRUE(tokenize_input_documents(tokenizer, request, {a, b}, dir_.file("tmp"), options,
                                         threaded, err))
        << err;
    EXPECT_EQ(threaded.token_ids, serial.token_ids) << threads;
    EXPECT_EQ(threaded.doc_offsets, serial.doc_offsets) << threads;
    EXPECT_EQ(threaded.doc_lengths, serial.doc_lengths) << threads;
    EXPECT_EQ(threaded.doc_inputs, serial.doc_inputs) << threads;
  }
}

TEST(InputDocumentsNoModelTest, EncoderWithoutModelGivesOnlySpecialIds) {
  const TokenizerEncoder empty;
  PieceCache cache;
  Ids ids;
  DocumentFrame frame;
  frame.bos = 7;
  frame.eos = 8;
  encode_framed_append(empty, cache, "some text \xC3\xA9", frame, ids);
  // Without a model the text contributes nothing, yet the frame is still written, leaving the
  // begin id directly followed by the end id.
  EXPECT_EQ(ids, (Ids{7, 8}));
}

}  // namespace
}  // namespace quillmere::tokenize
