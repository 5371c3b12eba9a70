"""WordPiece quality benchmark: held-out bytes per token, ours against `tokenizers`.

Trains a WordPiece tokenizer with quillmere_cpp (default settings apart from
the vocabulary size, 2 threads) and with the `tokenizers` library's
WordPieceTrainer (WhitespaceSplit pre-tokenizer, as our tokenizer.json
declares; min frequency 2; RAYON_NUM_THREADS as set by the caller) on the
"text" fields of TRAIN, then encodes every document of HELD with each
library's own encoder and prints the tokens, the UTF-8 bytes per token, the
continuation pieces in the vocabulary, which of a few common words are
missing from it, and how a pangram is split. Train and held-out files are
JSON Lines; cut them from the benchmark corpus first, for example the first
20 MB and the next 5 MB of /work/shared/corpus/bench.jsonl.xz decompressed.

Usage: python3 bench/wordpiece_quality_bench.py TRAIN HELD OUTDIR [--vocab N] [--only ours|peer]
"""
import argparse
import json
import os
import shutil
import time

from train_bench import texts

COMMON = ["the", "is", "this", "The", "and", "of", "function", "return"]
PANGRAM = "The quick brown fox jumps over the lazy dog"
SPECIAL = "<|endoftext|>"


def report(name, held, encode, tokens_of, vocab, train_s):
    held_bytes = sum(len(t.encode("utf-8")) for t in held)
    tokens = sum(len(encode(t)) for t in held)
    continuation = sum(1 for v in vocab if v.startswith("##"))
    missing = [w for w in COMMON if w not in vocab]
    print(f"{name}: train {train_s:.1f} s, vocab {len(vocab)} ({continuation} continuation), "
          f"held-out {held_bytes} bytes in {tokens} tokens = {held_bytes / tokens:.3f} bytes/token, "
          f"missing common words {missing}")
    print(f"  {PANGRAM!r} -> {' '.join(tokens_of(PANGRAM))}")


def run_ours(train, held, out, vocab_size):
    import quillmere_cpp as q
    cfg = q.TrainConfig()
    cfg.trainer = q.TrainerKind.wordpiece
    cfg.vocab_size = vocab_size
    cfg.threads = 2
    cfg.chunk_dir = os.path.join(out, "chunks")
    shutil.rmtree(cfg.chunk_dir, ignore_errors=True)
    cfg.output_json = os.path.join(out, "ours.json")
    cfg.output_vocab = os.path.join(out, "ours.vocab.json")
    cfg.progress_interval_ms = 100000
    start = time.perf_counter()
    q.train(cfg, [train])
    train_s = time.perf_counter() - start
    tok = q.Tokenizer(cfg.output_json)
    with open(cfg.output_json, encoding="utf-8") as f:
        vocab = json.load(f)["model"]["vocab"]
    report("quillmere_cpp", held, tok.encode,
           lambda t: [tok.id_to_token(i) for i in tok.encode(t)], vocab, train_s)


def run_peer(train, held, out, vocab_size):
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers
    docs = list(texts(train))
    tok = Tokenizer(models.WordPiece(unk_token=SPECIAL))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    trainer = trainers.WordPieceTrainer(vocab_size=vocab_size, min_frequency=2,
                                        special_tokens=[SPECIAL], show_progress=False)
    start = time.perf_counter()
    tok.train_from_iterator(docs, trainer)
    train_s = time.perf_counter() - start
    tok.save(os.path.join(out, "peer.json"))
    report("tokenizers", held, lambda t: tok.encode(t).ids, lambda t: tok.encode(t).tokens,
           tok.get_vocab(), train_s)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("train")
    parser.add_argument("held")
    parser.add_argument("out")
    parser.add_argument("--vocab", type=int, default=8000)
    parser.add_argument("--only", choices=["ours", "peer"])
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    held = list(texts(args.held))
    if args.only != "peer":
        run_ours(args.train, held, args.out, args.vocab)
    if args.only != "ours":
        run_peer(args.train, held, args.out, args.vocab)


if __name__ == "__main__":
    main()
