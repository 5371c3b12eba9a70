#!/usr/bin/env python3
"""Parquet text reading: quillmere's reader against pyarrow, single-threaded.

Data: the benchmark corpus (/work/shared/corpus/bench.jsonl.xz by default,
12,824 records, 154 MB of text) written once to Parquet by pyarrow with its
defaults (Snappy, dictionary on, data page v1), columns "text" and "source".

Measures the time to deliver every non-empty "text" value:
  - ours:    for_each_parquet_text_record through the C++ program
             parquet_read_bench (build with -DQM_BUILD_BENCH=ON);
  - pyarrow: pq.read_table(columns=["text"], use_threads=False) and
             .to_pylist() into Python strings, in a subprocess of its own.
Each side warms up once and reports its best of REPEATS runs, MB/s of text
and its peak resident memory; the ratio is pyarrow time / our time.

Usage: parquet_bench.py BENCH_BINARY [--corpus PATH] [--repeats N] [--workdir DIR]
"""

import argparse
import json
import lzma
import os
import resource
import subprocess
import sys
import tempfile
import time


def write_parquet(corpus, path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    texts, sources = [], []
    with lzma.open(corpus, "rt", encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            texts.append(record.get("text"))
            sources.append(record.get("source"))
    table = pa.table({"text": pa.array(texts, pa.string()),
                      "source": pa.array(sources, pa.string())})
    pq.write_table(table, path)  # defaults: Snappy, dictionary, 1 MiB pages


def pyarrow_read(path, repeats):
    """Runs in its own process so its peak memory is its own."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    best = float("inf")
    records = nbytes = 0
    for run in range(repeats + 1):  # run 0 warms up
        start = time.perf_counter()
        values = pq.read_table(path, columns=["text"], use_threads=False).column("text").to_pylist()
        kept = [v for v in values if v]
        seconds = time.perf_counter() - start
        if run > 0:
            best = min(best, seconds)
        records = len(kept)
        nbytes = sum(len(v.encode("utf-8")) for v in kept)
        del values, kept
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"best_seconds={best:.6f} records={records} bytes={nbytes} "
          f"mb_per_s={nbytes / best / 1e6:.1f} peak_rss_kb={peak}")


def parse_summary(text):
    last = [line for line in text.splitlines() if line.startswith("best_seconds=")][-1]
    return {k: float(v) for k, v in (item.split("=") for item in last.split())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--corpus", default="/work/shared/corpus/bench.jsonl.xz")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--workdir", default=tempfile.gettempdir())
    parser.add_argument("--pyarrow-read", help=argparse.SUPPRESS)
    parser.add_argument("--write", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.pyarrow_read:
        pyarrow_read(args.pyarrow_read, args.repeats)
        return
    if args.write:
        write_parquet(args.corpus, args.write)
        return
    if not args.binary:
        parser.error("BENCH_BINARY is required")

    path = os.path.join(args.workdir, "qm_parquet_bench.parquet")
    if not os.path.exists(path):
        # In a child process: peak memory survives fork and exec on Linux, so
        # building the table here would inflate both readers' figures.
        print(f"writing {path} from {args.corpus} ...", file=sys.stderr)
        subprocess.run([sys.executable, __file__, "--write", path, "--corpus", args.corpus],
                       check=True)
    print(f"file: {path} ({os.path.getsize(path) / 1e6:.1f} MB)")

    ours = subprocess.run([args.binary, path, "text", str(args.repeats)], check=True,
                          capture_output=True, text=True).stdout
    theirs = subprocess.run([sys.executable, __file__, "--pyarrow-read", path,
                             "--repeats", str(args.repeats)], check=True,
                            capture_output=True, text=True).stdout
    a, b = parse_summary(ours), parse_summary(theirs)
    if (a["records"], a["bytes"]) != (b["records"], b["bytes"]):
        sys.exit(f"record mismatch: ours {a['records']:.0f}/{a['bytes']:.0f}, "
                 f"pyarrow {b['records']:.0f}/{b['bytes']:.0f}")
    print(f"records: {a['records']:.0f}, text bytes: {a['bytes'] / 1e6:.1f} MB")
    for name, r in (("quillmere", a), ("pyarrow", b)):
        print(f"{name:10s} best {r['best_seconds']:.3f} s  {r['mb_per_s']:8.1f} MB/s  "
              f"peak RSS {r['peak_rss_kb'] / 1024:.0f} MiB")
    print(f"ratio (pyarrow time / quillmere time): {b['best_seconds'] / a['best_seconds']:.2f}")


if __name__ == "__main__":
    main()
