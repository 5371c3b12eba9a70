// Checks a trainer-written tokenizer.json with the `tokenizers` library,
// through tests/fixtures/check_with_tokenizers.py.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json_escape.h"

namespace quillmere::testing_support {

// What the checker should find. The vocabulary and the words are always written to the JSON, while
// merges need their flag and scores need to be non-empty.
struct TokenizersExpectation {
  std::vector<std::string> vocab;
  std::vector<std::pair<std::string, std::string>> merges;
  // A separate flag, so that an empty merge list can itself be expected instead of meaning that
  // merges are not checked.
  bool check_merges = false;
  std::vector<double> scores;  // checked when non-empty
  std::map<std::string, std::vector<std::string>> words;  // model input -> tokens
};

inline std::string json_string(const std::string& s) { return "\"" + json_escape(s) + "\""; }

inline std::string expectation_json(const TokenizersExpectation& e) {
  std::string out = "{\"vocab\":[";
  for (size_t i = 0; i < e.vocab.size(); ++i) out += (i ? "," : "") + json_string(e.vocab[i]);
  out += "]";
  if (e.check_merges) {
    out += ",\"merges\":[";
    for (size_t i = 0; i < e.merges.size(); ++i) {
      out += (i ? ",[" : "[") + json_string(e.merges[i].first) + "," +
             json_string(e.merges[i].second) + "]";
    }
    out += "]";
  }
  if (!e.scores.empty()) {
    out += ",\"scores\":[";
    for (size_t i = 0; i < e.scores.size(); ++i) {
      // std::to_string prints six decimals, so -12.3456789 is handed over as -12.345679 and the
      // checker sees rounded scores.
      out += (i ? "," : "") + std::to_string(e.scores[i]);
    }
    out += "]";
  }
  out += ",\"words\":{";
  bool first = true;
  for (const auto& [word, tokens] : e.words) {
    out += (first ? "" : ",") + json_string(word) + ":[";
    for (size_t i = 0; i < tokens.size(); ++i) out += (i ? "," : "") + json_string(tokens[i]);
    out += "]";
    first = false;
  }
  out += "}}";
  return out;
}

// A missing library has its own value, apart from mismatch, so that the caller can skip the test
// instead of failing it.
enum class TokenizersCheck { match, mismatch, unavailable };

// Runs the checker on `tokenizer_path`; the expectation goes to a file
// beside it. The checker prints its findings on standard error.
inline TokenizersCheck check_with_tokenizers(const std::string& tokenizer_path,
                                             const TokenizersExpectation& expected) {
  const std::string expected_path = tokenizer_path + ".expected.json";
  {
    // The inner scope closes the stream, and so flushes it, before the checker starts. Without it
    // the end of the JSON could still sit in the buffer when Python reads the file.
    std::ofstream out(expected_path, std::ios::binary);
    out << expectation_json(expected);
  }
  // The single quotes keep a path with spaces together as one shell argument.
  const std::string command = std::string("python3 ") + QM_TEST_FIXTURES_DIR +
                              "/check_with_tokenizers.py '" + tokenizer_path + "' '" +
                              expected_path + "'";
  const int status = std::system(command.c_str());
  // A checker that could not be started, or that ended by a signal, counts as a mismatch. The test
  // then fails instead of being skipped silently.
  if (status == -1 || !WIFEXITED(status)) return TokenizersCheck::mismatch;
  const int code = WEXITSTATUS(status);
  // 127 is the shell's status for a command it cannot find, here python3, and 77 is treated the
  // same way. Any other non-zero status, such as an uncaught Python exception, is a mismatch.
  if (code == 77 || code == 127) return TokenizersCheck::unavailable;
  return code == 0 ? TokenizersCheck::match : TokenizersCheck::mismatch;
}

}  // namespace quillmere::testing_support

// In a test body: a tokenizer file that the tokenizers library reads
// differently from `expected` fails the test; without the library (or
// python3) the test is skipped.
#define QM_EXPECT_TOKENIZERS_AGREE(path, expected)                                     \
  switch (::quillmere::testing_support::check_with_tokenizers((path), (expected))) {   \
    case ::quillmere::testing_support::TokenizersCheck::match:                         \
      break;                                                                           \
    case ::quillmere::testing_support::TokenizersCheck::mismatch:                      \
      ADD_FAILURE() << "tokenizers disagrees with " << (path);                         \
      break;                                                                           \
    case ::quillmere::testing_support::TokenizersCheck::unavailable:                   \
      GTEST_SKIP() << "python3 with tokenizers is not available";                      \
  }
