// Tokenizer files written into a scratch directory and loaded, for the
// encoder tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::testing_support {

class EncoderFiles {
 public:
  // Loads `json` as a tokenizer file; a load failure fails the test with
  // the message and the file.
  tokenize::TokenizerEncoder load(const std::string& json) {
    const std::string path = dir_.file("t" + std::to_string(count_++) + ".json");
    write_bytes(path, json);
    tokenize::TokenizerEncoder enc;
    std::string err;
    EXPECT_TRUE(enc.load(path, err)) << err << "\n" << json;
    return enc;
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  int count_ = 0;
};

}  // namespace quillmere::testing_support
