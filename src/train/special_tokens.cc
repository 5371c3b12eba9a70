/*
 * Decides which tokens count as special, lays out the vocabulary with them in front, and takes
 * their number off the merge budget.
 */
#include "train/special_tokens.h"

#include <algorithm>
#include <string_view>

#include "common/hash_map.h"

namespace quillmere {

std::vector<std::string> make_special_tokens(const Config& config) {
  std::vector<std::string> specials = config.special_tokens;
  if (!config.unk_token.empty() &&
      std::find(specials.begin(), specials.end(), config.unk_token) == specials.end()) {
    specials.push_back(config.unk_token);
  }
  return specials;
}

void append_symbols_to_vocab(const std::vector<std::string>& specials,
                             const std::vector<std::string>& symbols,
                             std::vector<std::string>& vocab) {
  // `vocab` must not be the same vector as `symbols`, which is still read after this assignment.
  vocab = specials;
  vocab.reserve(specials.size() + symbols.size());
  // Views into `specials` and `symbols`, which outlive the set.
  tsl::robin_set<std::string_view, StringHash, StringEqual> seen;
  seen.reserve(specials.size() + symbols.size());
  for (const std::string& special : specials) seen.insert(special);
  for (const std::string& symbol : symbols) {
    if (seen.insert(symbol).second) vocab.push_back(symbol);
  }
}

size_t calc_pair_target_vocab(const Config& config, size_t base, size_t specials) {
  // The test keeps the unsigned subtraction from wrapping. With 3 specials and a base of 256, a
  // vocabulary size of 1000 gives 997, and a size of 100 gives 256.
  if (specials < config.vocab_size) return std::max(base, config.vocab_size - specials);
  return base;
}

}  // namespace quillmere
