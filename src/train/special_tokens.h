// The vocabulary budget and layout every back end shares: special tokens
// first, then the learned symbols.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "train/config.h"

namespace quillmere {

// `config.special_tokens` in order (duplicates kept), then `config.unk_token`
// unless it is empty or an entry already equals it.
std::vector<std::string> make_special_tokens(const Config& config);

// `vocab` becomes `specials`, then every symbol in order that is not yet in
// `vocab` (so a symbol equal to a special, or a text produced twice, keeps
// its first id). Ids are positions in `vocab`.
void append_symbols_to_vocab(const std::vector<std::string>& specials,
                             const std::vector<std::string>& symbols,
                             std::vector<std::string>& vocab);

// The symbol-table size at which merging stops: the vocabulary size minus
// the specials, but never fewer than the `base` alphabet symbols.
size_t calc_pair_target_vocab(const Config& config, size_t base, size_t specials);

}  // namespace quillmere
