"""Peer training benchmark: the `tokenizers` library's trainers on the corpus.

Measures wall time and peak resident memory of training byte-level BPE, BPE,
WordPiece and Unigram with the `tokenizers` library (vocabulary 32,000,
min frequency 2, RAYON_NUM_THREADS=2) on the "text" fields of the benchmark
corpus (default /work/shared/corpus/bench.jsonl.xz), each kind in its own
process so peaks do not mix. Reading and decompressing the corpus is done
before the clock starts; the time covers the library's own pre-tokenizing,
counting and training. Compare with bench/backend_train_bench.cc, whose
counting is timed separately from the back end.

Usage: python3 bench/peer_train_bench.py [CORPUS] [--kinds byte_bpe,bpe,wordpiece,unigram]
"""
import json
import lzma
import os
import resource
import subprocess
import sys
import time

VOCAB = 32000


def texts(path):
    with lzma.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            text = json.loads(line).get("text")
            if isinstance(text, str) and text:
                yield text


def train_one(kind, corpus):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

    docs = list(texts(corpus))
    special = ["<|endoftext|>"]
    if kind == "byte_bpe":
        tok = Tokenizer(models.BPE())
        tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        tok.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=VOCAB, min_frequency=2, special_tokens=special,
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                      show_progress=False)
    elif kind == "bpe":
        tok = Tokenizer(models.BPE(unk_token=special[0]))
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        trainer = trainers.BpeTrainer(vocab_size=VOCAB, min_frequency=2, special_tokens=special,
                                      show_progress=False)
    elif kind == "wordpiece":
        tok = Tokenizer(models.WordPiece(unk_token=special[0]))
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        trainer = trainers.WordPieceTrainer(vocab_size=VOCAB, min_frequency=2,
                                            special_tokens=special, show_progress=False)
    else:
        tok = Tokenizer(models.Unigram())
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        trainer = trainers.UnigramTrainer(vocab_size=VOCAB, special_tokens=special,
                                          unk_token=special[0], show_progress=False)
    start = time.perf_counter()
    tok.train_from_iterator(docs, trainer=trainer, length=len(docs))
    seconds = time.perf_counter() - start
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"kind": kind, "seconds": round(seconds, 2), "peak_mib": round(peak_mib, 1),
                      "vocab": tok.get_vocab_size(), "text_mb": round(
                          sum(len(d.encode()) for d in docs) / 1e6, 1)}))


def main():
    args = sys.argv[1:]
    corpus = "/work/shared/corpus/bench.jsonl.xz"
    kinds = ["byte_bpe", "bpe", "wordpiece", "unigram"]
    if args[:1] == ["--one"]:
        train_one(args[1], args[2])
        return
    i = 0
    while i < len(args):
        if args[i] == "--kinds" and i + 1 < len(args):
            kinds = args[i + 1].split(",")
            i += 2
        else:
            corpus = args[i]
            i += 1
    env = dict(os.environ, RAYON_NUM_THREADS="2")
    for kind in kinds:
        # Peak memory includes the corpus held as Python strings (the input).
        subprocess.run([sys.executable, __file__, "--one", kind, corpus], env=env, check=True)


if __name__ == "__main__":
    main()
