/*
 * Checks that train_from_global_counts reports a failure by returning false with an exact message,
 * and that one artifacts object can be passed to failing and succeeding calls in turn.
 */
#include <gtest/gtest.h>

#include <string>

#include "train/train_driver.h"

namespace quillmere {
namespace {

TEST(TrainFromGlobalCounts, RejectsEmptyCountsAndUnknownKinds) {
  Config config;
  TrainArtifacts artifacts;
  // Old values are planted so that the rejected call must be seen to clear them.
  artifacts.vocab = {"stale"};
  artifacts.has_merges = true;
  std::string err;
  GlobalCounts counts;
  EXPECT_FALSE(train_from_global_counts(config, counts, artifacts, err));
  EXPECT_EQ(err, "global counts are empty");
  EXPECT_TRUE(artifacts.vocab.empty());
  EXPECT_FALSE(artifacts.has_merges);

  counts.emplace("word", 3);
  // The counts are no longer empty here, so the failure can come only from the kind.
  config.trainer = static_cast<TrainerKind>(7);
  EXPECT_FALSE(train_from_global_counts(config, counts, artifacts, err));
  EXPECT_EQ(err, "unsupported trainer type");

  config.trainer = TrainerKind::bpe;
  config.min_freq = 1;
  config.vocab_size = 20;
  EXPECT_TRUE(train_from_global_counts(config, counts, artifacts, err)) << err;
  EXPECT_TRUE(artifacts.has_merges);
  EXPECT_EQ(artifacts.vocab.front(), kEndOfTextToken);
}

}  // namespace
}  // namespace quillmere
