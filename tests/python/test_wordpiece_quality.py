"""WordPiece compression against the `tokenizers` library's WordPiece trainer.

Both are trained on the same generated corpus: Zipf-distributed words over
Latin letters (common words, as in English) and many rare two-character
words over a small set of CJK characters that appear nowhere else. Each tokenizer
then encodes held-out text from the same source with its own encoder. A
trainer that spends its budget on the rare pairs leaves the common words in
letters and needs about twice the tokens.
"""
import collections
import json
import random

import pytest

import quillmere_cpp
from quillmere_cpp import TrainConfig, TrainerKind

UNK = "<|endoftext|>"


def common_words(rng, n):
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 8))))
    return sorted(words)


def documents(rng, words, rare_words, docs, words_per_doc):
    """Docs of Zipf-drawn common words, each with rare words inserted: every
    rare word lands in two documents."""
    weights = [1.0 / (rank + 1) for rank in range(len(words))]
    per_doc = 2 * len(rare_words) // docs
    out = []
    for d in range(docs):
        text = rng.choices(words, weights, k=words_per_doc)
        for r in range(per_doc):
            text.insert(rng.randrange(len(text) + 1), rare_words[((d // 2) * per_doc + r) % len(rare_words)])
        out.append(" ".join(text))
    return out


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(20261215)
    words = common_words(rng, 300)
    # Pairs of 60 CJK characters; each character sits in about 40 words.
    chars = [chr(0x4E00 + i) for i in range(60)]
    pairs = rng.sample([a + b for a in chars for b in chars], 700)
    train = documents(rng, words, pairs[:600], 400, 60)
    held = documents(rng, words, pairs[600:], 100, 60)
    path = tmp_path_factory.mktemp("wp") / "train.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for text in train:
            f.write(json.dumps({"text": text}, ensure_ascii=False) + "\n")
    return str(path), train, held


VOCAB = 700  # the alphabet is under 200 pieces; the rest are merges


def test_held_out_tokens_stay_close_to_tokenizers_wordpiece(corpus, tmp_path):
    tokenizers = pytest.importorskip("tokenizers")
    path, train, held = corpus

    cfg = TrainConfig()  # defaults, as a new user would train
    cfg.trainer = TrainerKind.wordpiece
    cfg.vocab_size = VOCAB
    cfg.threads = 2
    cfg.chunk_dir = str(tmp_path / "chunks")
    cfg.output_json = str(tmp_path / "tokenizer.json")
    cfg.output_vocab = str(tmp_path / "vocab.json")
    cfg.progress_interval_ms = 100000
    quillmere_cpp.train(cfg, [path])
    ours = quillmere_cpp.Tokenizer(cfg.output_json)
    assert ours.vocab_size == VOCAB
    with open(cfg.output_json, encoding="utf-8") as f:
        declared = json.load(f)["pre_tokenizer"]  # whitespace runs removed, as configured below
    assert (declared["type"], declared["behavior"]) == ("Split", "Removed")

    theirs = tokenizers.Tokenizer(tokenizers.models.WordPiece(unk_token=UNK))
    theirs.pre_tokenizer = tokenizers.pre_tokenizers.WhitespaceSplit()
    trainer = tokenizers.trainers.WordPieceTrainer(vocab_size=VOCAB, min_frequency=2,
                                                   special_tokens=[UNK], show_progress=False)
    theirs.train_from_iterator(train, trainer)

    held_bytes = sum(len(text.encode("utf-8")) for text in held)
    our_tokens = sum(len(ours.encode(text)) for text in held)
    their_tokens = sum(len(theirs.encode(text).ids) for text in held)
    assert our_tokens <= 1.05 * their_tokens, (
        f"bytes/token: ours {held_bytes / our_tokens:.3f}, tokenizers {held_bytes / their_tokens:.3f}")

    # The ten most common words are whole pieces.
    counts = collections.Counter(w for text in train for w in text.split() if w.isascii())
    missing = [w for w, _ in counts.most_common(10) if w not in ours_vocab(cfg.output_json)]
    assert missing == []


def ours_vocab(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)["model"]["vocab"]
