"""Training-loop dataset benchmark.

Measures windows per second of quillmere_cpp.data.TokenWindows (seq_len
2048, shuffled, items input_ids/labels/position_ids) through a torch
DataLoader with batch_size 8 and 2 workers, against the plain alternative in
the same DataLoader setup: an IterableDataset that opens the same shards with
np.memmap and yields the same dict for windows drawn at random (a seeded
numpy Generator per worker), the same number of windows per epoch. The two
alternate, seven epochs each. Reported: windows/s over wall time (loader
start to last batch, worker start-up included), windows per CPU-second (the
main process's time.process_time plus the workers', read with
getrusage(RUSAGE_CHILDREN) after they are joined) and the ratios. Most of
that time is the DataLoader's own (collating, passing batches through shared
memory), so the same epochs are also iterated in one process without a
DataLoader, which isolates what each dataset costs per window.

Data: the first 20 MB of document text of ../shared/corpus/bench.jsonl.xz,
tokenized once with quillmere_cpp.tokenize into bench/out/windows (uint16
shards of 1M ids, end-of-text id after each document) with the byte-level
BPE of 32,000 entries bench/out/ours_bpe32k.json (trained here with
quillmere_cpp on the same text when missing). Timed over an output that
lists the same shard files ten times (symlinks), so that one epoch is long
enough to time; the page cache is warm.

Memory: each worker reads /proc/self/status at the end of its epoch; its
peak resident set (VmHWM, which includes what it shares with the main
process it was forked from) and its anonymous resident memory (RssAnon:
what it allocated itself) are reported for the 1x and the 10x output. A
flat RssAnon means no per-window state (no index array) grows with the
output. RssFile is the mapped shard pages still resident: TokenWindows keeps
its maps open, and the 10x output maps every file ten times, so the same
page-cache pages count once per map (the plain loop unmaps at the end of its
epoch); VmHWM grows with them.

Run: python3 bench/windows_bench.py [--limit-mb 20] [--rounds 7]
"""
import argparse
import json
import lzma
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np
import torch
from torch.utils.data import DataLoader, IterableDataset, get_worker_info

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "shared", "corpus", "bench.jsonl.xz")
OUT = os.path.join(HERE, "out")
WORK = os.path.join(OUT, "windows")
TOKENIZER = os.path.join(OUT, "ours_bpe32k.json")
SEQ_LEN = 2048
BATCH = 8
WORKERS = 2


def prepare(limit_mb):
    """Tokenizes the corpus prefix once; returns the 1x and 10x output dirs."""
    import quillmere_cpp as qm

    os.makedirs(WORK, exist_ok=True)
    tokens = os.path.join(WORK, f"tokens_{limit_mb}mb")
    corpus = os.path.join(WORK, f"corpus_{limit_mb}mb.jsonl")
    if not os.path.exists(os.path.join(tokens, "meta.json")):
        total = 0
        with lzma.open(CORPUS, "rt", encoding="utf-8") as src, \
                open(corpus, "w", encoding="utf-8") as dst:
            for line in src:
                text = json.loads(line).get("text")
                if not text:
                    continue
                dst.write(json.dumps({"text": text}, ensure_ascii=False) + "\n")
                total += len(text.encode("utf-8"))
                if total >= limit_mb * 1e6:
                    break
        if not os.path.exists(TOKENIZER):
            cfg = qm.TrainConfig(trainer=qm.TrainerKind.byte_bpe, vocab_size=32000,
                                 output_json=TOKENIZER, write_vocab=False, write_merges=False,
                                 chunk_dir=os.path.join(WORK, "train_chunks"))
            qm.train(cfg, [corpus], verbose=False)
        args = qm.TokenizeArgs(tokenizer_path=TOKENIZER, out_dir=tokens,
                               env_file=os.path.join(WORK, "no.env"),
                               max_tokens_per_shard=1_000_000)
        qm.tokenize(args, [corpus], verbose=False)
    return tokens, repeated(tokens, 10)


def repeated(tokens, times):
    """An output whose meta.json lists the shards of `tokens` `times` over."""
    out = f"{tokens}_x{times}"
    if os.path.exists(os.path.join(out, "meta.json")):
        return out
    shutil.rmtree(out, ignore_errors=True)
    with open(os.path.join(tokens, "meta.json"), encoding="utf-8") as f:
        meta = json.load(f)
    meta["layout"] = {k: v for k, v in meta.get("layout", {}).items() if k != "doc_index"}
    os.makedirs(os.path.join(out, "shards"))
    shards = []
    for copy in range(times):
        for entry in meta["shards"]:
            name = f"r{copy}_{entry['file']}"
            os.symlink(os.path.abspath(os.path.join(tokens, "shards", entry["file"])),
                       os.path.join(out, "shards", name))
            shards.append({**entry, "file": name})
    meta["shards"] = shards
    meta["total_tokens"] *= times
    with open(os.path.join(out, "meta.json"), "w", encoding="utf-8") as f:
        json.dump(meta, f)
    return out


class MemmapWindows(IterableDataset):
    """The plain loop: np.memmap per shard, random windows, the same dict."""

    def __init__(self, out_dir, seq_len, count, seed=0):
        with open(os.path.join(out_dir, "meta.json"), encoding="utf-8") as f:
            meta = json.load(f)
        self.paths = [os.path.join(out_dir, "shards", s["file"]) for s in meta["shards"]]
        self.sizes = [s["num_tokens"] for s in meta["shards"]]
        self.starts = np.cumsum([0] + self.sizes)
        self.dtype = np.uint16 if meta["dtype"] == "uint16" else np.uint32
        self.eos = meta.get("eos_id")
        self.seq_len, self.count, self.seed = seq_len, count, seed

    def __iter__(self):
        info = get_worker_info()
        worker, workers = (info.id, info.num_workers) if info else (0, 1)
        maps = [np.memmap(p, dtype=self.dtype, mode="r", shape=(n,))
                for p, n in zip(self.paths, self.sizes)]
        rng = np.random.default_rng([self.seed, worker])
        total = int(self.starts[-1])
        n_windows = (total - 1) // self.seq_len
        arange = np.arange(self.seq_len, dtype=np.int64)
        mine = len(range(worker, self.count, workers))
        for i in rng.integers(0, n_windows, size=mine):
            start = int(i) * self.seq_len
            end = start + self.seq_len + 1
            s = int(np.searchsorted(self.starts, start, side="right")) - 1
            local = start - int(self.starts[s])
            if local + self.seq_len + 1 <= self.sizes[s]:
                ids = maps[s][local:local + self.seq_len + 1]
            else:
                ids = np.concatenate([maps[s][local:], maps[s + 1][:end - int(self.starts[s + 1])]])
            x = ids[:-1].astype(np.int64)
            y = ids[1:].astype(np.int64)
            hits = np.flatnonzero(x == self.eos) + 1
            hits = hits[hits < self.seq_len]
            if hits.size:
                restart = np.zeros(self.seq_len, dtype=np.int64)
                restart[hits] = hits
                np.maximum.accumulate(restart, out=restart)
                pos = arange - restart
            else:
                pos = arange.copy()
            yield {"input_ids": torch.from_numpy(x), "labels": torch.from_numpy(y),
                   "position_ids": torch.from_numpy(pos)}


class Probe(IterableDataset):
    """Passes a dataset's items through; at the end of a worker's epoch
    writes that worker's memory figures to report_dir/<worker>.json."""

    def __init__(self, inner, report_dir):
        self.inner, self.report_dir = inner, report_dir

    def __iter__(self):
        yield from self.inner
        info = get_worker_info()
        figures = {}
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "RssAnon", "RssFile"):
                    figures[key] = int(value.split()[0]) / 1024  # MiB
        with open(os.path.join(self.report_dir, f"{info.id if info else 0}.json"), "w") as f:
            json.dump(figures, f)


def run_epoch(dataset):
    """(windows, wall seconds, CPU seconds of main process and workers)."""
    cpu0 = time.process_time()
    child0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall0 = time.perf_counter()
    loader = DataLoader(dataset, batch_size=BATCH, num_workers=WORKERS)
    windows = 0
    for batch in loader:
        windows += batch["input_ids"].shape[0]
    wall = time.perf_counter() - wall0
    del loader  # workers are joined once the epoch ends; their time then counts
    child1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (time.process_time() - cpu0 + child1.ru_utime - child0.ru_utime +
           child1.ru_stime - child0.ru_stime)
    return windows, wall, cpu


def run_alone(dataset):
    """(windows, CPU seconds) of one epoch iterated in this process."""
    cpu0 = time.process_time()
    windows = sum(1 for _ in dataset)
    return windows, time.process_time() - cpu0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit-mb", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=7)
    opts = parser.parse_args()
    from quillmere_cpp.data import TokenWindows

    small, large = prepare(opts.limit_mb)
    ds = TokenWindows(large, SEQ_LEN, seed=1, batch_size=BATCH)
    plain = MemmapWindows(large, SEQ_LEN, len(ds), seed=1)
    print(f"output: {len(ds.shards):,} ids in {ds.shards.num_shards} shards "
          f"({opts.limit_mb} MB of text, 10x); {len(ds):,} windows of {SEQ_LEN} per epoch; "
          f"DataLoader batch_size={BATCH}, num_workers={WORKERS}")

    run_epoch(ds)  # warm-up: page cache, imports in the workers
    run_epoch(plain)
    loader_runs = {"TokenWindows": [], "np.memmap loop": []}
    alone_runs = {"TokenWindows": [], "np.memmap loop": []}
    for r in range(opts.rounds):
        order = [("TokenWindows", ds), ("np.memmap loop", plain)]
        if r % 2:
            order.reverse()
        for name, dataset in order:
            if name == "TokenWindows":
                dataset.set_epoch(r + 1)
            loader_runs[name].append(run_epoch(dataset))
        for name, dataset in order:
            alone_runs[name].append(run_alone(dataset))

    print(f"\nthrough the DataLoader (median of {opts.rounds} epochs each, alternating)")
    print(f"{'':16} {'windows/s wall':>15} {'windows/CPU-s':>14}")
    rates = {}
    for name, runs in loader_runs.items():
        rates[name] = (statistics.median(w / t for w, t, _ in runs),
                       statistics.median(w / c for w, _, c in runs))
        print(f"{name:16} {rates[name][0]:15,.0f} {rates[name][1]:14,.0f}")
    ours, theirs = loader_runs["TokenWindows"], loader_runs["np.memmap loop"]
    paired = [(statistics.median(t2 / t1 for (_, t1, _), (_, t2, _) in zip(ours, theirs))),
              (statistics.median(c2 / c1 for (_, _, c1), (_, _, c2) in zip(ours, theirs)))]
    print(f"{'ratio':16} {paired[0]:15.2f} {paired[1]:14.2f}   (median of per-round ratios)")

    print(f"\nin one process, no DataLoader (median of {opts.rounds} epochs each)")
    print(f"{'':16} {'us/window CPU':>15} {'windows/CPU-s':>14}")
    for name, runs in alone_runs.items():
        cost = statistics.median(c / w for w, c in runs)
        print(f"{name:16} {cost * 1e6:15.1f} {1 / cost:14,.0f}")
    ratio = statistics.median(c2 / c1 for (_, c1), (_, c2) in
                              zip(alone_runs["TokenWindows"], alone_runs["np.memmap loop"]))
    print(f"{'ratio':16} {'':15} {ratio:14.2f}   (median of per-round ratios)")

    print("\nworker memory at the end of an epoch (MiB; peak of the main process so far: "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f})")
    for label, out in (("1x", small), ("10x", large)):
        for name, make in (("TokenWindows", lambda o: TokenWindows(o, SEQ_LEN, batch_size=BATCH)),
                           ("np.memmap loop", lambda o: MemmapWindows(
                               o, SEQ_LEN, len(TokenWindows(o, SEQ_LEN)))),):
            with tempfile.TemporaryDirectory() as report_dir:
                windows, _, _ = run_epoch(Probe(make(out), report_dir))
                figures = [json.load(open(os.path.join(report_dir, f)))
                           for f in sorted(os.listdir(report_dir))]
            text = ", ".join(f"VmHWM {f['VmHWM']:.0f} RssAnon {f['RssAnon']:.0f} "
                             f"RssFile {f['RssFile']:.0f}" for f in figures)
            print(f"{label:4} {name:15} {windows:6,} windows  {text}")


if __name__ == "__main__":
    sys.exit(main())
