// Helpers shared by the corpus-input tests: scratch directories and fixture
// files written (and compressed) by the tests themselves.
#pragma once

#include <lzma.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "inputs/records/record_callback.h"

#include "test_util.h"

namespace quillmere::testing_support {

// One complete xz stream holding `text`.
inline std::string xz_bytes(const std::string& text) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  size_t written = 0;
  if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                              reinterpret_cast<uint8_t*>(out.data()), &written,
                              out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_easy_buffer_encode failed");
  }
  out.resize(written);
  return out;
}

// A record callback that keeps every record.
struct Collected {
  std::vector<std::string> records;
  RecordCallback callback() {
    return [this](const std::string& text) { records.push_back(text); };
  }
};

}  // namespace quillmere::testing_support
