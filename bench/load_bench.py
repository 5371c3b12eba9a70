"""Tokenizer loading benchmark.

Measures how long quillmere_cpp.Tokenizer takes to load a synthetic byte-level
BPE tokenizer.json with 200,000 vocabulary entries and 200,000 merges, and the
peak resident memory of the loading process (each load runs in a fresh
subprocess so the figure is not polluted by the generator).

Run: python3 bench/load_bench.py [--vocab N] [--merges N] [--repeat N]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile


def make_tokenizer(path, vocab_size, merge_count):
    rng = random.Random(1234)
    alphabet = [chr(c) for c in range(33, 127)] + [chr(c) for c in range(0x100, 0x144)]
    vocab = {ch: i for i, ch in enumerate(alphabet)}
    merges = []
    tokens = list(alphabet)
    while len(vocab) < vocab_size or len(merges) < merge_count:
        left, right = rng.choice(tokens), rng.choice(tokens)
        merged = left + right
        if len(merged) > 16 or merged in vocab:
            continue
        merges.append(f"{left} {right}")
        if len(vocab) < vocab_size:
            vocab[merged] = len(vocab)
            tokens.append(merged)
    doc = {
        "version": "1.0",
        "added_tokens": [{"id": len(vocab), "content": "<|endoftext|>", "special": True}],
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False},
        "model": {"type": "BPE", "vocab": vocab, "merges": merges[:merge_count]},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


CHILD = r"""
import resource, sys, time
import quillmere_cpp
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
tok = quillmere_cpp.Tokenizer(sys.argv[1])
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, before, peak, tok.vocab_size)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vocab", type=int, default=200_000)
    parser.add_argument("--merges", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tokenizer.json")
        make_tokenizer(path, args.vocab, args.merges)
        size_mb = os.path.getsize(path) / 1e6
        runs = []
        for _ in range(args.repeat + 1):  # first run warms the page cache
            out = subprocess.run([sys.executable, "-c", CHILD, path], check=True,
                                 capture_output=True, text=True).stdout.split()
            runs.append((float(out[0]), int(out[1]), int(out[2]), int(out[3])))
        runs = runs[1:]
        best = min(r[0] for r in runs)
        median = sorted(r[0] for r in runs)[len(runs) // 2]
        base_kb, peak_kb = runs[0][1], max(r[2] for r in runs)
        print(f"tokenizer.json: {size_mb:.1f} MB, vocab {runs[0][3]}, merges {args.merges}")
        print(f"load time: best {best * 1000:.0f} ms, median {median * 1000:.0f} ms")
        print(f"peak RSS: {peak_kb / 1024:.0f} MiB (interpreter baseline {base_kb / 1024:.0f} MiB, "
              f"load adds {(peak_kb - base_kb) / 1024:.0f} MiB)")


if __name__ == "__main__":
    main()
