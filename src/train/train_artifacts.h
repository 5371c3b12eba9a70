// What a training back end hands to the output writers.
#pragma once

#include <string>
#include <vector>

namespace quillmere {

// Filled by one back end on a cleared record, then only read. The token with
// id i is vocab[i].
struct TrainArtifacts {
  std::vector<std::string> vocab;
  // Merge lines "left right" in merge order; empty for models without merges.
  std::vector<std::string> merges;
  // One per vocab entry: log probabilities for Unigram, -1.0 elsewhere.
  std::vector<double> scores;
  // True for the two BPE models, whose merges.txt is worth writing.
  bool has_merges = false;
};

}  // namespace quillmere
