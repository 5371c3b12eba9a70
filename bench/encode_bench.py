"""Encoding benchmark.

Encodes every text of ../shared/corpus/bench.jsonl.xz (154 MB of multilingual
prose and code) single-threaded with a byte-level BPE tokenizer of about
32,000 entries, and reports MB/s and tokens/s with a cold piece cache (fresh
Tokenizer) and a warm one (second pass over the same texts). The model runs
twice: as the file declares it (ByteLevel with the GPT-2 cut, through the
declared pre-tokenizer) and with the cut our trainer declares (a whitespace
Split before a ByteLevel without regex, which the reader maps to the
view-based path). It then times one 1,000,000-character piece without
whitespace for BPE, WordPiece and Unigram models.

The 32k tokenizer is trained once with the `tokenizers` library (pip install
tokenizers; used only to build the benchmark model, cached in bench/out/),
whose own single-threaded encode speed is reported alongside for reference
(its pre-tokenizer differs, so the ids are not comparable one to one).

Run: python3 bench/encode_bench.py [--limit-mb N]
"""
import argparse
import json
import lzma
import os
import random
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def find_corpus():
    """shared/corpus/bench.jsonl.xz beside the checkout or beside a folder above it."""
    folder = os.path.join(HERE, "..")
    for _ in range(3):
        folder = os.path.join(folder, "..")
        candidate = os.path.join(folder, "shared", "corpus", "bench.jsonl.xz")
        if os.path.exists(candidate):
            return candidate
    return os.path.join(HERE, "..", "..", "shared", "corpus", "bench.jsonl.xz")


CORPUS = find_corpus()
OUT = os.path.join(HERE, "out")


def load_texts(limit_bytes):
    texts, total = [], 0
    with lzma.open(CORPUS, "rt", encoding="utf-8") as f:
        for line in f:
            text = json.loads(line)["text"]
            texts.append(text)
            total += len(text.encode("utf-8"))
            if limit_bytes and total >= limit_bytes:
                break
    return texts, total


def build_bpe(texts, path):
    if os.path.exists(path):
        return
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers, decoders
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=32000, special_tokens=["<|endoftext|>"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator(texts[: len(texts) // 3], trainer=trainer)
    tok.save(path)


def with_our_cut(bpe_path, out_dir):
    """The same model under the byte-level cut our trainer declares."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from conftest import BYTE_LEVEL_CUT
    doc = json.load(open(bpe_path, encoding="utf-8"))
    doc["pre_tokenizer"] = BYTE_LEVEL_CUT
    path = os.path.join(out_dir, "bpe32k_our_cut.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    return path


def derived_models(bpe_path, out_dir):
    """WordPiece and Unigram models over the BPE model's tokens."""
    alphabet = {}
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    extra = 256
    for b in range(256):
        alphabet[chr(b) if b in printable else chr(extra)] = b
        if b not in printable:
            extra += 1
    vocab = json.load(open(bpe_path, encoding="utf-8"))["model"]["vocab"]
    pieces = []
    for token in vocab:
        raw = bytes(alphabet[c] for c in token if c in alphabet)
        try:
            pieces.append(raw.decode("utf-8"))
        except UnicodeDecodeError:
            pass
    pieces = sorted(set(p for p in pieces if p.strip() == p and p))
    wp_vocab = {"[UNK]": 0}
    for p in pieces:
        wp_vocab.setdefault(p, len(wp_vocab))
        wp_vocab.setdefault("##" + p, len(wp_vocab))
    wp = {"pre_tokenizer": {"type": "Whitespace"},
          "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": wp_vocab}}
    rng = random.Random(0)
    uni = {"pre_tokenizer": {"type": "Whitespace"},
           "model": {"type": "Unigram", "vocab": [[p, -1.0 - len(p) * 0.5 - rng.random()] for p in pieces]}}
    paths = {}
    for name, doc in [("wordpiece", wp), ("unigram", uni)]:
        paths[name] = os.path.join(out_dir, f"{name}.json")
        with open(paths[name], "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    return paths


def encode_pass(tok, texts):
    start = time.perf_counter()
    tokens = 0
    for text in texts:
        tokens += len(tok.encode(text))
    return time.perf_counter() - start, tokens


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit-mb", type=float, default=0, help="only the first N MB of text")
    args = parser.parse_args()
    import quillmere_cpp

    os.makedirs(OUT, exist_ok=True)
    texts, total = load_texts(int(args.limit_mb * 1e6))
    mb = total / 1e6
    bpe_path = os.path.join(OUT, "bpe32k.json")
    build_bpe(texts, bpe_path)
    print(f"corpus: {len(texts)} texts, {mb:.1f} MB; tokenizer: {bpe_path}")

    for cut, path in [("our whitespace cut", with_our_cut(bpe_path, OUT)),
                      ("the file's GPT-2 cut", bpe_path)]:
        tok = quillmere_cpp.Tokenizer(path)
        print(f"quillmere_cpp byte-level BPE, vocab {tok.vocab_size}, {cut}, single thread:")
        for label in ["cold cache", "warm cache"]:
            seconds, tokens = encode_pass(tok, texts)
            print(f"  {label}: {mb / seconds:6.1f} MB/s, {tokens / seconds / 1e6:5.2f} M tokens/s "
                  f"({tokens} tokens, {seconds:.2f} s)")
        del tok
    print(f"  peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")

    try:
        os.environ["RAYON_NUM_THREADS"] = "1"
        from tokenizers import Tokenizer as HFTokenizer
        hf = HFTokenizer.from_file(bpe_path)
        start = time.perf_counter()
        hf_tokens = sum(len(hf.encode(t, add_special_tokens=False).ids) for t in texts)
        seconds = time.perf_counter() - start
        print(f"tokenizers (reference), single thread: {mb / seconds:6.1f} MB/s, "
              f"{hf_tokens / seconds / 1e6:5.2f} M tokens/s")
    except ImportError:
        pass

    rng = random.Random(1)
    letters = "abcdefghijklmnopqrstuvwxyzéü日本"
    long_piece = "".join(rng.choice(letters) for _ in range(1_000_000))
    paths = derived_models(bpe_path, OUT)
    print("one 1,000,000-character piece without whitespace:")
    for name, path in [("BPE", bpe_path), ("WordPiece", paths["wordpiece"]), ("Unigram", paths["unigram"])]:
        model = quillmere_cpp.Tokenizer(path)
        start = time.perf_counter()
        ids = model.encode(long_piece)
        seconds = time.perf_counter() - start
        print(f"  {name:9s}: {seconds * 1000:7.1f} ms, {len(ids)} ids")


if __name__ == "__main__":
    main()
