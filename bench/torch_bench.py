"""Tensor output benchmark.

Measures Tokenizer.tokenize_inputs_to_torch on the first 50 MB of text
records of ../shared/corpus/bench.jsonl.xz (written out as one plain .jsonl
file first), against the encoding itself: encode_batch over the same texts,
and what torch.tensor costs on the flat Python list of all ids (the route the
tensor would take if built from a list). Byte-level BPE tokenizer with about
32,000 entries: bench/out/bpe32k.json (built by encode_bench.py; the copy in
/work/main/bench/out is used when this tree has none), else a small
byte-level model of a few merges.

Peak memory is the child's maximum resident set, torch itself included
(its import alone is reported as the baseline). Each measurement runs in a child process of its own so that its peak memory
is its own, warms up on the first 1 MB, and starts with an empty piece cache.
Single thread. No truncation (max_chars=0), so every route sees the same text.

Run: python3 bench/torch_bench.py [--limit-mb N]
"""
import argparse
import json
import lzma
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "shared", "corpus", "bench.jsonl.xz")
TOKENIZER_CANDIDATES = [
    os.path.join(HERE, "out", "bpe32k.json"),
    "/work/main/bench/out/bpe32k.json",
]


def write_corpus_slice(limit_bytes, path, warmup_path):
    """Copies whole records until their texts reach limit_bytes."""
    total = 0
    records = 0
    with lzma.open(CORPUS, "rt", encoding="utf-8") as src, \
            open(path, "w", encoding="utf-8") as dst, \
            open(warmup_path, "w", encoding="utf-8") as warm:
        warm_bytes = 0
        for line in src:
            size = len(json.loads(line)["text"].encode("utf-8"))
            dst.write(line)
            if warm_bytes < 1_000_000:
                warm.write(line)
                warm_bytes += size
            total += size
            records += 1
            if total >= limit_bytes:
                break
    return records, total


def small_tokenizer(path):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from conftest import byte_level_bpe_json
    words = ["the", " the", " and", " of", "ing", " to", " in", "tion", " is", "er"]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(byte_level_bpe_json(words), f)
    return path


def read_texts(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line)["text"] for line in f]


def child(phase, tokenizer, data, warmup):
    import torch
    import quillmere_cpp
    tok = quillmere_cpp.Tokenizer(tokenizer)
    result = {}
    if phase == "baseline":
        pass
    elif phase == "inputs":
        tok.tokenize_inputs_to_torch([warmup], max_chars=0)
        start = time.perf_counter()
        out = tok.tokenize_inputs_to_torch([data], max_chars=0, reset_cache=True)
        result["seconds"] = time.perf_counter() - start
        result["tokens"] = int(out["token_ids"].numel())
        result["docs"] = out["num_docs"]
    else:
        texts = read_texts(data)
        tok.encode_batch(read_texts(warmup))
        start = time.perf_counter()
        rows = tok.encode_batch(texts, reset_cache=True)
        result["seconds"] = time.perf_counter() - start
        result["tokens"] = sum(map(len, rows))
        if phase == "list_route":
            flat = [i for row in rows for i in row]
            del rows
            torch.tensor(flat[:1000], dtype=torch.int64)
            start = time.perf_counter()
            torch.tensor(flat, dtype=torch.int64)
            result["tensor_seconds"] = time.perf_counter() - start
    result["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(result))


def run_child(phase, tokenizer, data, warmup):
    out = subprocess.run([sys.executable, __file__, "--child", phase, tokenizer, data, warmup],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit-mb", type=float, default=50)
    parser.add_argument("--child", nargs=4, metavar=("PHASE", "TOKENIZER", "DATA", "WARMUP"))
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    work = tempfile.mkdtemp(prefix="torch_bench_")
    try:
        data = os.path.join(work, "slice.jsonl")
        warmup = os.path.join(work, "warmup.jsonl")
        records, total = write_corpus_slice(int(args.limit_mb * 1e6), data, warmup)
        tokenizer = next((p for p in TOKENIZER_CANDIDATES if os.path.exists(p)), None)
        if tokenizer is None:
            tokenizer = small_tokenizer(os.path.join(work, "small.json"))
        mb = total / 1e6
        print(f"corpus: first {records} records, {mb:.1f} MB of text; tokenizer: {tokenizer}")

        baseline = run_child("baseline", tokenizer, data, warmup)
        inputs = run_child("inputs", tokenizer, data, warmup)
        encode = run_child("encode_batch", tokenizer, data, warmup)
        listed = run_child("list_route", tokenizer, data, warmup)
        print(f"tokens: {inputs['tokens']:,} in {inputs['docs']} documents")
        rows = [
            ("tokenize_inputs_to_torch (read + encode + tensors)", inputs["seconds"], inputs["peak_mib"]),
            ("encode_batch on the texts (encode + lists)", encode["seconds"], encode["peak_mib"]),
            ("torch.tensor on the flat list of all ids", listed["tensor_seconds"], listed["peak_mib"]),
        ]
        for label, seconds, peak in rows:
            print(f"  {label:52s} {seconds:7.2f} s {mb / seconds:8.1f} MB/s  peak {peak:6.0f} MiB")
        print(f"  (peak after importing torch and loading the tokenizer: {baseline['peak_mib']:.0f} MiB)")
        print(f"  tokenize_inputs_to_torch / encode_batch: {inputs['seconds'] / encode['seconds']:.2f}x")
        print(f"  list route, tensor step alone / encode_batch: "
              f"{listed['tensor_seconds'] / encode['seconds']:.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
