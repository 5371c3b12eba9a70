"""Distributed tokenize and shard-reading benchmark.

1. The price of the engine on one machine: ../shared/corpus/bench.jsonl.xz
   (12,824 documents, 154 MB of text) cut into 8 .jsonl files, tokenized
   with the byte-level BPE tokenizer bench/out/bpe32k.json (built by
   bench/encode_bench.py when missing) by
   - the single-process program QuillmereTokenize with --threads 2, and
   - quillmere_cpp.distributed.tokenize on a local Ray runtime of 2 CPUs
     (2 partitions of 4 files, one worker each, 1 thread per worker),
   each in a fresh child process after a small warm-up run. For Ray the
   time of the call itself (runtime already up, workers warm) and the time
   including ray.init are both reported. Target: the call within 1.3x of
   the program.
2. Training windows: TokenShards.sample(32, 1024) on the distributed output
   (several shards over two partitions) against the plain loop over one
   np.memmap of a shard file that training scripts use (two slices per row,
   int64 conversion, np.stack). Target: within 1.2x of the plain loop.

Run: python3 bench/distributed_bench.py [--limit-mb N]
     (QM_BENCH_CORPUS names the corpus when it is not at ../shared/corpus)
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.environ.get("QM_BENCH_CORPUS",
                        os.path.join(HERE, "..", "..", "shared", "corpus", "bench.jsonl.xz"))
OUT = os.path.join(HERE, "out")
WORK = os.path.join(OUT, "distributed")
TOKENIZER = os.path.join(OUT, "bpe32k.json")
FILES = 8


def prepare(limit_mb):
    """Cuts the corpus into FILES .jsonl files of consecutive documents;
    returns (paths, text bytes, documents)."""
    os.makedirs(WORK, exist_ok=True)
    sys.path.insert(0, HERE)
    from encode_bench import build_bpe, load_texts
    texts, total = load_texts(int(limit_mb * 1e6))
    if not os.path.exists(TOKENIZER):
        build_bpe(texts, TOKENIZER)
    tag = f"{limit_mb or 'all'}"
    step = (len(texts) + FILES - 1) // FILES
    paths = []
    for i in range(FILES):
        path = os.path.join(WORK, f"corpus_{tag}", f"part{i}.jsonl")
        paths.append(path)
        if os.path.exists(path):
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            for t in texts[i * step:(i + 1) * step]:
                f.write(json.dumps({"text": t}, ensure_ascii=False) + "\n")
    for path in paths:  # warm the page cache
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass
    return paths, total, len(texts)


def program():
    found = shutil.which("QuillmereTokenize")
    if not found:
        sys.exit("QuillmereTokenize not found on PATH (pip install . puts it there)")
    return found


def run_program(inputs, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    cmd = [program(), "--tokenizer", TOKENIZER, "--out-dir", out_dir, "--threads", "2",
           "--max-chars", "0", "--no-resume", "--env-file", os.path.join(WORK, "none.env"),
           "--max-tokens-per-shard", "4000000", "--data-glob", inputs]
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"QuillmereTokenize failed:\n{proc.stderr[-2000:]}")
    return elapsed


def child_ray(inputs, out_dir, warm_inputs, warm_dir):
    """In a fresh process: Ray up, a warm-up call, then the timed call."""
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    start = time.perf_counter()
    import ray
    import quillmere_cpp
    from quillmere_cpp import distributed
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    up = time.perf_counter() - start

    def args(out):
        a = quillmere_cpp.TokenizeArgs()
        a.tokenizer_path = TOKENIZER
        a.out_dir = out
        a.env_file = os.path.join(WORK, "none.env")
        a.max_chars = 0
        a.resume = False
        a.max_tokens_per_shard = 4000000
        return a

    distributed.tokenize(args(warm_dir), warm_inputs, num_partitions=2)
    start = time.perf_counter()
    meta = distributed.tokenize(args(out_dir), inputs, num_partitions=2)
    call = time.perf_counter() - start
    ray.shutdown()
    return {"up": up, "call": call, "tokens": meta["total_tokens"]}


def plain_memmap_batch(data, rng, batch, seq_len):
    """The usual training-script loop over one memory-mapped file."""
    ix = rng.integers(0, len(data) - seq_len - 1, size=batch)
    x = np.stack([data[i:i + seq_len].astype(np.int64) for i in ix])
    y = np.stack([data[i + 1:i + 1 + seq_len].astype(np.int64) for i in ix])
    return x, y


def time_windows(fn, rounds=3, batches=300):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(batches):
            fn()
        best = min(best, (time.perf_counter() - start) / batches)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit-mb", type=float, default=0)
    ap.add_argument("--child", action="store_true")
    ap.add_argument("rest", nargs="*")
    a = ap.parse_args()
    if a.child:
        out_dir, warm_dir, warm, *inputs = a.rest
        print(json.dumps(child_ray(inputs, out_dir, [warm], warm_dir)))
        return

    inputs, text_bytes, ndocs = prepare(a.limit_mb)
    print(f"corpus: {ndocs} docs, {text_bytes / 1e6:.1f} MB of text in {FILES} files; "
          f"tokenizer {TOKENIZER}")
    warm = os.path.join(WORK, "warm.jsonl")
    with open(inputs[0], encoding="utf-8") as src, open(warm, "w", encoding="utf-8") as dst:
        for _, line in zip(range(300), src):
            dst.write(line)
    glob = os.path.join(os.path.dirname(inputs[0]), "part*.jsonl")
    run_program(warm, os.path.join(WORK, "warm_single"))
    single = run_program(glob, os.path.join(WORK, "single"))
    print(f"  QuillmereTokenize --threads 2        {single:7.2f} s  "
          f"{text_bytes / single / 1e6:6.1f} MB/s")
    proc = subprocess.run([sys.executable, __file__, "--child", os.path.join(WORK, "dist"),
                           os.path.join(WORK, "warm_dist"), warm, *inputs],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"distributed run failed:\n{proc.stderr[-3000:]}")
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    print(f"  distributed.tokenize, 2 Ray workers  {r['call']:7.2f} s  "
          f"{text_bytes / r['call'] / 1e6:6.1f} MB/s  (ray.init {r['up']:.2f} s more)")
    print(f"  ratio distributed / program: {r['call'] / single:.2f}x "
          f"({(r['call'] + r['up']) / single:.2f}x with ray.init)")

    from quillmere_cpp.data import TokenShards
    shards = TokenShards(os.path.join(WORK, "dist"))
    single_meta = json.load(open(os.path.join(WORK, "single", "meta.json")))
    assert len(shards) == single_meta["total_tokens"] == r["tokens"]
    plain = np.memmap(os.path.join(WORK, "single", "shards", "train_000000.bin"),
                      dtype=np.uint16, mode="r")
    batch, seq_len = 32, 1024
    rng_a, rng_b = np.random.default_rng(1), np.random.default_rng(1)
    ours = time_windows(lambda: shards.sample(batch, seq_len, rng_a))
    theirs = time_windows(lambda: plain_memmap_batch(plain, rng_b, batch, seq_len))
    print(f"  windows {batch}x{seq_len}: TokenShards.sample {ours * 1e6:7.0f} us/batch over "
          f"{shards.num_shards} shards, plain np.memmap loop {theirs * 1e6:7.0f} us/batch; "
          f"ratio {ours / theirs:.2f}x")


if __name__ == "__main__":
    main()
