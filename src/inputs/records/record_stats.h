// What a corpus reader saw besides the records it delivered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

struct RecordStats {
  // Lines of a JSON Lines input that are not JSON objects: counted, never
  // delivered, and the first few named by line number (from 1).
  uint64_t bad_records = 0;
  std::vector<uint64_t> first_bad_lines;

  static constexpr size_t kNamedBadLines = 3;

  void add_bad_line(uint64_t line_number) {
    ++bad_records;
    if (first_bad_lines.size() < kNamedBadLines) first_bad_lines.push_back(line_number);
  }
  // Adds the counts of a later part of the same file.
  void add(const RecordStats& later) {
    bad_records += later.bad_records;
    for (uint64_t line : later.first_bad_lines) {
      if (first_bad_lines.size() < kNamedBadLines) first_bad_lines.push_back(line);
    }
  }
};

// "<n> lines that are not JSON objects (first at lines a, b, c): <source>".
std::string describe_bad_records(const RecordStats& stats, const std::string& source);

}  // namespace quillmere
