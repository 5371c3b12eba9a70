/*
 * Checks how input settings turn into a list of files, from the bottom up: URL recognition and
 * decoding, wildcard matching, glob expansion on disk, then resolve_input_sources, which combines
 * them. The glob fixture builds a small tree, and tests with relative patterns enter it through
 * WorkingDirectory. The resolver fixture keeps the output list and error text as members, so one
 * test can make several calls and inspect the state each leaves behind. Sources keep the caller's
 * spelling, while ids are the normalized form used to spot duplicates.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inputs/sources/glob.h"
#include "inputs/sources/input_source.h"
#include "inputs/sources/input_url.h"
#include "inputs_test_support.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_bytes;
using Paths = std::vector<std::string>;

// Runs a test body inside `dir`, restoring the working directory afterwards.
class WorkingDirectory {
 public:
  // The old directory is saved in the initializer list, before the body changes it. The working
  // directory belongs to the whole process, so nothing else may rely on it while an instance
  // lives.
  explicit WorkingDirectory(const std::string& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  // Instances are locals of a test body, so this runs before the fixture's dir_ is destroyed and
  // the process is not left inside the scratch directory.
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(InputUrl, RecognizesSchemesInAnyCase) {
  struct Case {
    std::string text;
    bool remote, file, input;
  };
  const std::vector<Case> cases = {
      {"http://h/a", true, false, true},   {"HTTPS://H/A", true, false, true},
      {"file:///a", false, true, true},    {"FiLe://x", false, true, true},
      {"file://", false, true, true},      {"file:/", false, false, false},
      {"ftp://h/a", false, false, false},  {"/data/http://x", false, false, false},
      {"http:/h", false, false, false},    {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_remote_http_url(c.text), c.remote) << c.text;
    EXPECT_EQ(is_file_url(c.text), c.file) << c.text;
    EXPECT_EQ(is_input_url(c.text), c.input) << c.text;
  }
}

TEST(InputUrl, FileUrlsBecomeLocalPaths) {
  // Only a "localhost" host is dropped; any other name becomes the first path component. The slash
  // before a drive letter goes, but "/1:/x" keeps its slash because 1 is not a letter. Plus signs
  // turn into spaces, and incomplete or non-hex escapes stay as written: in "%%41" the first
  // percent is literal and "%41" becomes "A".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///tmp/x%20y.jsonl", "/tmp/x y.jsonl"},
      {"file://localhost/tmp/x%20y.jsonl", "/tmp/x y.jsonl"},
      {"FILE://LocalHost/a", "/a"},
      {"file:///C:/data/a.jsonl", "C:/data/a.jsonl"},
      {"file://relative/a+b.jsonl", "relative/a b.jsonl"},
      {"file:///%41%6a%2F", "/Aj/"},
      {"file:///100%", "/100%"},
      {"file:///a%4", "/a%4"},
      {"file:///a%zz%4g", "/a%zz%4g"},
      {"file:///%%41", "/%A"},
      {"file://", ""},
      {"file:///1:/x", "/1:/x"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(file_url_to_path(url), path) << url;
}

TEST(InputUrl, IdentityOnlyUnwrapsFileUrlsAndTurnsBackslashes) {
  // Dot segments and letter case are left alone, so "./a/../B.jsonl" and "B.jsonl" count as
  // different ids. Backslashes turn even inside a remote URL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data\\a.jsonl", "data/a.jsonl"},
      {"file://localhost/tmp/x%20y.jsonl", "/tmp/x y.jsonl"},
      {"./a/../B.jsonl", "./a/../B.jsonl"},
      {"HTTPS://Host/p\\q?x=1#f", "HTTPS://Host/p/q?x=1#f"},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(normalize_input_id(text), id) << text;
    // The tokenizer's comparison helper must give the same ids, or a path could match in one place
    // and not in the other.
    EXPECT_EQ(tokenize::detail::normalize_path_for_compare(text), id) << text;
  }
}

TEST(InputGlob, WildcardMatchIsGreedyAndCrossesSlashes) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // "*" takes any run of characters, slashes and the empty run included, and "?" takes exactly
  // one. A star must be able to extend after a first partial match: for "*a" on "baaa" it has to
  // cover "baa", since stopping at "b" leaves "aa" unmatched.
  const std::vector<Case> cases = {
      {"data/*.jsonl", "data/2024/x.jsonl", true},
      {"data/*.jsonl", "data/x.json", false},
      {"a?c", "abc", true},         {"a?c", "ac", false},
      {"*", "", true},              {"**", "", true},
      {"", "", true},               {"?", "", false},
      {"", "a", false},             {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},   {"*a", "baaa", true},
      {"A*", "abc", false},         {"*.jsonl", ".jsonl", true},
      {"x*", "x", true},            {"*x*y*", "axxbyc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

class InputGlobFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"data/b.jsonl", "data/a.jsonl", "data/2024/x.jsonl", "data/c.json",
                             "data/train.jsonl", "data/train.parquet", "train-1.jsonl",
                             "train-2.txt"}) {
      write_bytes(dir_.file(name), "{}\n");
    }
    fs::create_directories(dir_.file("data/empty.jsonl.d"));
  }
  ScratchDir dir_;
};

TEST_F(InputGlobFiles, ExpandsRecursivelyAndSortsBytewise) {
  WorkingDirectory cwd(dir_.path());
  // The digit 2 sorts before the letter a, so the file in the subdirectory comes first.
  EXPECT_EQ(glob_files("data/*.jsonl"),
            (Paths{"data/2024/x.jsonl", "data/a.jsonl", "data/b.jsonl", "data/train.jsonl"}));
  // The backslash acts as a separator, not as an escape for the "?". One character is matched, so
  // "train" and "2024/x" are left out.
  EXPECT_EQ(glob_files("data\\?.jsonl"), (Paths{"data/a.jsonl", "data/b.jsonl"}));
  // A pattern without a directory yields paths starting with "./", the same as the explicit
  // spelling on the next line.
  EXPECT_EQ(glob_files("train-*.jsonl"), (Paths{"./train-1.jsonl"}));
  EXPECT_EQ(glob_files("./train-*.jsonl"), (Paths{"./train-1.jsonl"}));
  EXPECT_EQ(glob_files("data/train.jsonl"), (Paths{"data/train.jsonl"}));
  EXPECT_EQ(glob_files("data"), (Paths{"data"}));  // no wildcard: anything that exists
  EXPECT_EQ(glob_files("data/none.jsonl"), Paths{});
  EXPECT_EQ(glob_files("nowhere/*.jsonl"), Paths{});
  EXPECT_EQ(glob_files("data/*.d"), Paths{});  // directories are not files
}

TEST_F(InputGlobFiles, AbsolutePatternsKeepTheirRoot) {
  EXPECT_EQ(glob_files(dir_.file("data/?.json*")),
            (Paths{dir_.file("data/a.jsonl"), dir_.file("data/b.jsonl"), dir_.file("data/c.json")}));
}

TEST_F(InputGlobFiles, FallsBackToOtherCorpusExtensions) {
  WorkingDirectory cwd(dir_.path());
  // No file is called data/train, so the corpus extensions are tried on the bare name and both
  // existing kinds are returned.
  EXPECT_EQ(expand_data_glob("data/train"), (Paths{"data/train.jsonl", "data/train.parquet"}));
  // A pattern that matches finds only its own kind.
  EXPECT_EQ(expand_data_glob("data/c.json"), (Paths{"data/c.json"}));
  // Nothing ends in .ndjson: the seven other kinds are tried instead.
  EXPECT_EQ(expand_data_glob("data/*.ndjson"),
            (Paths{"data/2024/x.jsonl", "data/a.jsonl", "data/b.jsonl", "data/c.json",
                   "data/train.jsonl", "data/train.parquet"}));
  EXPECT_EQ(expand_data_glob("data/nothing"), Paths{});
}

class InputResolve : public ::testing::Test {
 protected:
  bool resolve(const Paths& entries, const std::string& glob, const std::string& list) {
    // Cleared so that a message from an earlier call in the same test cannot satisfy a later
    // check. out_ is left as it is: resetting it is the resolver's job.
    err_.clear();
    return resolve_input_sources(entries, glob, list, dir_.file("cache"), out_, err_);
  }
  Paths sources() const {
    Paths s;
    for (const auto& r : out_) s.push_back(r.source);
    return s;
  }
  ScratchDir dir_;
  std::vector<InputSource> out_;
  std::string err_;
};

TEST_F(InputResolve, NothingNamedOrNothingMatchedIsAnEmptySuccess) {
  // Stale entries are planted so that the empty result proves the resolver clears its output.
  out_.resize(3);
  EXPECT_TRUE(resolve({}, "", ""));
  EXPECT_TRUE(out_.empty());
  // A glob without matches is a success with no inputs, whereas a list file without entries is an
  // error; see ReportsEveryFailureWithItsMessage.
  EXPECT_TRUE(resolve({}, dir_.file("none/*.jsonl"), ""));
  EXPECT_TRUE(out_.empty());
}

TEST_F(InputResolve, RecordsDescribeTheLocalFile) {
  const std::string path = dir_.file("a.jsonl");
  write_bytes(path, "0123456789");
  ASSERT_TRUE(resolve({path}, "", "")) << err_;
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].source, path);
  EXPECT_EQ(out_[0].local_path, path);
  EXPECT_EQ(out_[0].id, path);
  EXPECT_EQ(out_[0].size, 10u);
  // mtime is the raw tick count of the filesystem clock, so it is compared without converting to
  // another epoch or unit.
  EXPECT_EQ(out_[0].mtime, fs::last_write_time(path).time_since_epoch().count());
  EXPECT_FALSE(out_[0].is_remote);
}

TEST_F(InputResolve, UsesExactlyOneSettingByPrecedence) {
  write_bytes(dir_.file("entry.jsonl"), "");
  write_bytes(dir_.file("listed.jsonl"), "");
  write_bytes(dir_.file("globbed.jsonl"), "");
  write_bytes(dir_.file("list.txt"), "listed.jsonl\n");
  const std::string glob = dir_.file("glob*.jsonl");
  const std::string list = dir_.file("list.txt");

  // All three settings name existing files, so merging them would show up as extra sources.
  // Entries win over the list, and the list wins over the glob.
  ASSERT_TRUE(resolve({dir_.file("entry.jsonl")}, glob, list)) << err_;
  EXPECT_EQ(sources(), (Paths{dir_.file("entry.jsonl")}));
  ASSERT_TRUE(resolve({}, glob, list)) << err_;
  EXPECT_EQ(sources(), (Paths{dir_.file("listed.jsonl")}));
  ASSERT_TRUE(resolve({}, glob, "")) << err_;
  EXPECT_EQ(sources(), (Paths{dir_.file("globbed.jsonl")}));
}

TEST_F(InputResolve, PythonEntriesAreTakenVerbatim) {
  // Not globbed, not read as lists: a pattern entry must exist by that name.
  EXPECT_FALSE(resolve({dir_.file("*.jsonl")}, "", ""));
  EXPECT_EQ(err_, "input does not exist: " + dir_.file("*.jsonl"));
}

TEST_F(InputResolve, ListLinesAreTrimmedAndResolvedAgainstTheListDirectory) {
  write_bytes(dir_.file("lists/rel.jsonl"), "");
  write_bytes(dir_.file("lists/sub/p-2.jsonl"), "");
  // Written after p-2 so that the expected order comes from sorting the matches, not from creation
  // order.
  write_bytes(dir_.file("lists/sub/p-1.jsonl"), "");
  write_bytes(dir_.file("abs.jsonl"), "");
  write_bytes(dir_.file("lists/list.txt"),
              "# corpus\n\n  rel.jsonl\r\n\tsub/p-*.jsonl  \n" + dir_.file("abs.jsonl") +
                  "\r\n   # indented comment\n");
  ASSERT_TRUE(resolve({}, "", dir_.file("lists/list.txt"))) << err_;
  // Lines keep their order in the list and only the matches of one pattern are sorted: abs.jsonl
  // stays last although it would sort before the others.
  EXPECT_EQ(sources(), (Paths{dir_.file("lists/rel.jsonl"), dir_.file("lists/sub/p-1.jsonl"),
                              dir_.file("lists/sub/p-2.jsonl"), dir_.file("abs.jsonl")}));
}

TEST_F(InputResolve, RelativeListPathsResolveFromTheWorkingDirectory) {
  write_bytes(dir_.file("lists/rel.jsonl"), "");
  write_bytes(dir_.file("lists/list.txt"), "rel.jsonl\n");
  // rel.jsonl exists only under lists/, so looking it up from the working directory would fail; it
  // has to be joined to the directory of the list.
  WorkingDirectory cwd(dir_.path());
  ASSERT_TRUE(resolve({}, "", "lists/list.txt")) << err_;
  EXPECT_EQ(sources(), (Paths{dir_.file("lists/rel.jsonl")}));
  // "lists" is not "localhost", so the URL decodes to the relative path lists/list.txt and must
  // resolve as the plain spelling does.
  ASSERT_TRUE(resolve({}, "", "file://lists/list.txt")) << err_;
  EXPECT_EQ(sources(), (Paths{dir_.file("lists/rel.jsonl")}));
}

TEST_F(InputResolve, DuplicatesKeepTheFirstOccurrence) {
  const std::string a = dir_.file("a.jsonl");
  const std::string b = dir_.file("b.jsonl");
  write_bytes(a, "");
  write_bytes(b, "");
  // Both URLs decode to ids already seen, so four entries leave two sources.
  ASSERT_TRUE(resolve({a, b, "file://" + a, "file://localhost" + b}, "", "")) << err_;
  EXPECT_EQ(sources(), (Paths{a, b}));
  ASSERT_TRUE(resolve({"file://" + a, a}, "", "")) << err_;
  ASSERT_EQ(out_.size(), 1u);
  // The first spelling is kept as the source, here the URL, while id and local_path hold the
  // decoded path.
  EXPECT_EQ(out_[0].source, "file://" + a);
  EXPECT_EQ(out_[0].id, a);
  EXPECT_EQ(out_[0].local_path, a);
}

TEST_F(InputResolve, FileUrlsAreDecoded) {
  const std::string spaced = dir_.file("x y.jsonl");
  write_bytes(spaced, "abc");
  const std::string url = "file://localhost" + dir_.file("x%20y.jsonl");
  ASSERT_TRUE(resolve({url}, "", "")) << err_;
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].source, url);
  EXPECT_EQ(out_[0].local_path, spaced);
  EXPECT_EQ(out_[0].id, spaced);
  EXPECT_EQ(out_[0].size, 3u);
}

TEST_F(InputResolve, ReportsEveryFailureWithItsMessage) {
  write_bytes(dir_.file("ok.jsonl"), "");
  write_bytes(dir_.file("comments.txt"), "# only\n\n   \n#x\r\n");
  write_bytes(dir_.file("missing_entry.txt"), "ok.jsonl\nnot-there.jsonl\n");
  fs::create_directories(dir_.file("adir"));
  struct Case {
    Paths entries;
    std::string glob, list;
    std::string message;
    // Number of sources still in the output after the failure: those resolved before the bad entry
    // remain, so a caller must go by the return value, not by whether the list is empty.
    size_t kept;
  };
  const std::vector<Case> cases = {
      {{}, "", dir_.file("nope.txt"), "failed to open list file: " + dir_.file("nope.txt"), 0},
      {{}, "", dir_.path(), "failed to open list file: " + dir_.path(), 0},
      {{}, "", dir_.file("comments.txt"),
       "no inputs found from data list: " + dir_.file("comments.txt"), 0},
      {{}, "", dir_.file("missing_entry.txt"),
       "input does not exist: " + dir_.file("not-there.jsonl"), 1},
      {{dir_.file("ok.jsonl"), "file://" + dir_.file("gone.jsonl")}, "", "",
       "input does not exist: file://" + dir_.file("gone.jsonl"), 1},
      {{}, dir_.file("adir"), "", "failed to stat input file: " + dir_.file("adir"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(resolve(c.entries, c.glob, c.list)) << c.message;
    EXPECT_EQ(err_, c.message);
    EXPECT_EQ(out_.size(), c.kept) << c.message;
  }
}

TEST_F(InputResolve, UnreadableParentsAreReportedNotThrown) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write_bytes(dir_.file("locked/a.jsonl"), "");
  // Without search permission on the parent, the file's status cannot be read, which must give the
  // stat message and not "input does not exist".
  fs::permissions(dir_.file("locked"), fs::perms::none);
  // Starts as true so that a call that throws before assigning also fails the EXPECT_FALSE below.
  bool ok = true;
  EXPECT_NO_THROW(ok = resolve({dir_.file("locked/a.jsonl")}, "", ""));
  // Restored before the remaining checks so that the scratch directory can be cleaned up.
  // EXPECT_NO_THROW does not end the test, so this line is reached even if the call throws.
  fs::permissions(dir_.file("locked"), fs::perms::owner_all);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err_, "failed to stat input file: " + dir_.file("locked/a.jsonl"));
}

}  // namespace
}  // namespace quillmere
