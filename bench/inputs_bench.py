#!/usr/bin/env python3
"""Record delivery throughput: quillmere's readers against Python's json module.

Measures MB/s of uncompressed JSON Lines for delivering every "text" field of
/work/shared/corpus/bench.jsonl.xz, read as .jsonl (decompressed), .jsonl.gz
(gzip -6) and .jsonl.xz (the file as shipped). The native side is
build/<dir>/inputs_bench (configure with -DQM_BUILD_BENCH=ON); the Python side
parses the same lines with json.loads (and orjson.loads when installed), each
after one warm-up pass, with gzip/lzma doing the decompression.

Usage: python3 bench/inputs_bench.py [--build build/dev] [--repeat 3]
The prepared files go to bench/out/ (kept between runs, ignored by git).
"""
import argparse
import gzip
import json
import lzma
import os
import resource
import shutil
import subprocess
import sys
import time

CORPUS = "/work/shared/corpus/bench.jsonl.xz"
HERE = os.path.dirname(os.path.abspath(__file__))


def prepare(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    jsonl = os.path.join(out_dir, "bench.jsonl")
    gz = jsonl + ".gz"
    xz = jsonl + ".xz"
    if not os.path.exists(jsonl):
        with lzma.open(CORPUS, "rb") as src, open(jsonl + ".tmp", "wb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        os.replace(jsonl + ".tmp", jsonl)
    if not os.path.exists(gz):
        with open(jsonl, "rb") as src, gzip.open(gz + ".tmp", "wb", compresslevel=6) as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        os.replace(gz + ".tmp", gz)
    if not os.path.exists(xz):
        os.symlink(CORPUS, xz)
    return jsonl, gz, xz


def python_pass(opener, path, loads):
    records = text_bytes = 0
    start = time.perf_counter()
    with opener(path, "rb") as f:
        for line in f:
            if not line.strip():
                continue
            try:
                obj = loads(line)
            except ValueError:
                continue
            text = obj.get("text") if isinstance(obj, dict) else None
            if isinstance(text, str) and text:
                records += 1
                text_bytes += len(text)
    return time.perf_counter() - start, records


def python_bench(label, opener, path, loads, raw_bytes, repeat):
    python_pass(opener, path, loads)  # warm-up
    times = sorted(python_pass(opener, path, loads) for _ in range(repeat))
    best, records = times[0]
    median = times[len(times) // 2][0]
    mb = raw_bytes / 1e6
    print(f"{label:<28} records={records} best={best:.3f}s ({mb / best:.0f} MB/s) "
          f"median={median:.3f}s ({mb / median:.0f} MB/s)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "dev"))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    jsonl, gz, xz = prepare(os.path.join(HERE, "out"))
    raw = os.path.getsize(jsonl)
    print(f"corpus: {raw / 1e6:.1f} MB JSONL, {os.path.getsize(gz) / 1e6:.1f} MB gz, "
          f"{os.path.getsize(xz) / 1e6:.1f} MB xz", flush=True)

    native = os.path.join(args.build, "inputs_bench")
    print("-- quillmere (for_each_text_record)", flush=True)
    subprocess.run([native, "--repeat", str(args.repeat), "--raw-bytes", str(raw),
                    "--scan", jsonl, jsonl, gz, xz], check=True)

    print("-- Python (one line at a time)", flush=True)
    parsers = [("json", json.loads)]
    try:
        import orjson
        parsers.append(("orjson", orjson.loads))
    except ImportError:
        pass
    for name, loads in parsers:
        python_bench(f"{name} bench.jsonl", open, jsonl, loads, raw, args.repeat)
    # Compressed inputs once each with the standard parser: decompression dominates.
    python_bench("json bench.jsonl.gz", gzip.open, gz, json.loads, raw, 1)
    python_bench("json bench.jsonl.xz", lzma.open, xz, json.loads, raw, 1)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak RSS (python): {peak:.1f} MB")


if __name__ == "__main__":
    sys.exit(main())
