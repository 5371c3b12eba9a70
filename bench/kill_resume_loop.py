"""Kill-and-resume loop for QuillmereTokenize (not a test; minutes).

Generates a corpus of several .jsonl and .jsonl.gz files of uneven sizes
under bench/out/kill_resume, tokenizes it once without interruption, then
runs trials: each trial starts a fresh output directory, kills the program
with SIGKILL at a random moment (one to three times, each resumed run may be
killed again), and finally lets a resumed run finish. A trial is right when
the resumed shards are byte for byte the uninterrupted ones and meta.json
gives the same counts. It prints, per thread count, how many trials resumed
to the right stream, how many kills landed in the middle of a file (ids in
the shards beyond the last file the completion list records), how many
landed before the first shard byte or after the run ended, and every resumed
run that failed or refused.

Run: python3 bench/kill_resume_loop.py [--trials 30] [--threads 1 2] [--seed 1]
     (QuillmereTokenize from PATH, or --program PATH)
"""
import argparse
import gzip
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from conftest import byte_level_bpe_json  # noqa: E402

WORK = os.path.join(HERE, "out", "kill_resume")
WORDS = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs", "émigré", "naïve",
         "ing", "straße", "日本", "data", "token"]


def write_corpus(directory, rng):
    """Twelve files of 200 to 20,000 documents; every fourth one gzip'd."""
    os.makedirs(directory)
    pool = [" ".join(rng.choice(WORDS) + str(rng.randint(0, 50)) for _ in range(rng.randint(5, 120)))
            for _ in range(3000)]
    for f in range(12):
        docs = rng.choice([200, 1500, 6000, 20000])
        lines = []
        for i in range(docs):
            text = pool[rng.randrange(len(pool))]
            lines.append(json.dumps({"text": f"{f}.{i} {text}"}, ensure_ascii=False) + "\n")
        data = "".join(lines).encode("utf-8")
        name = f"part{f:02d}.jsonl"
        if f % 4 == 3:
            with open(os.path.join(directory, name + ".gz"), "wb") as out:
                out.write(gzip.compress(data, 1))
        else:
            with open(os.path.join(directory, name), "wb") as out:
                out.write(data)


def shard_bytes(out_dir):
    meta = json.load(open(os.path.join(out_dir, "meta.json")))
    blobs = [open(os.path.join(out_dir, "shards", s["file"]), "rb").read() for s in meta["shards"]]
    counts = {k: meta[k] for k in ("num_docs", "num_skipped", "total_tokens", "shards",
                                   "num_truncated_docs", "num_truncated_code_points")}
    return blobs, counts


def last_recorded_end(out_dir):
    """Stream end of the last complete completion line (0 when none)."""
    path = os.path.join(out_dir, "cache", "completed.list")
    if not os.path.exists(path):
        return 0
    lines = open(path, "rb").read().decode("utf-8", "replace").split("\n")[2:-1]
    ends = [int(line.split("\t")[6]) for line in lines if line.count("\t") >= 6]
    return max(ends, default=0)


def shard_ids_on_disk(out_dir, width):
    shards = os.path.join(out_dir, "shards")
    if not os.path.isdir(shards):
        return 0
    return sum(os.path.getsize(os.path.join(shards, n)) for n in os.listdir(shards)
               if n.startswith("train_") and n.endswith(".bin")) // width


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=30)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--program", default=shutil.which("QuillmereTokenize"))
    a = ap.parse_args()
    if not a.program:
        sys.exit("QuillmereTokenize not found: put it on PATH or pass --program")
    rng = random.Random(a.seed)
    shutil.rmtree(WORK, ignore_errors=True)
    corpus = os.path.join(WORK, "corpus")
    write_corpus(corpus, rng)
    tokenizer = os.path.join(WORK, "tokenizer.json")
    with open(tokenizer, "w", encoding="utf-8") as f:
        json.dump(byte_level_bpe_json(["the", " the", " quick", " fox", "ing", " data"],
                                      extra_tokens=["<|endoftext|>"]), f)
    width = 2

    for threads in a.threads:
        common = [a.program, "--data-glob", os.path.join(corpus, "*"), "--tokenizer", tokenizer,
                  "--env-file", os.path.join(WORK, "none.env"), "--threads", str(threads),
                  "--max-tokens-per-shard", "250000",
                  # No piece cache: slower encoding, so more kills land mid-file.
                  "--cache-max-entries", "0"]
        fresh_dir = os.path.join(WORK, f"fresh_t{threads}")
        start = time.monotonic()
        run = subprocess.run(common + ["--out-dir", fresh_dir], capture_output=True, text=True)
        run_seconds = time.monotonic() - start
        if run.returncode != 0:
            sys.exit(run.stderr)
        want = shard_bytes(fresh_dir)
        right = 0
        kills = mid_file = before_any = after_end = 0
        problems = []
        for trial in range(a.trials):
            out = os.path.join(WORK, f"trial_t{threads}")
            shutil.rmtree(out, ignore_errors=True)
            for _ in range(rng.randint(1, 3)):
                proc = subprocess.Popen(common + ["--out-dir", out], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                time.sleep(rng.uniform(0, run_seconds))
                ended = proc.poll() is not None
                proc.send_signal(signal.SIGKILL)
                err = proc.communicate()[1].decode("utf-8", "replace")
                kills += 1
                if ended:
                    after_end += 1
                    if proc.returncode != 0:
                        problems.append(f"trial {trial}: {err.strip().splitlines()[-1:]}")
                    break
                on_disk = shard_ids_on_disk(out, width)
                if on_disk == 0:
                    before_any += 1
                elif on_disk > last_recorded_end(out):
                    mid_file += 1
            final = subprocess.run(common + ["--out-dir", out], capture_output=True, text=True)
            if final.returncode != 0:
                problems.append(f"trial {trial}: {final.stderr.strip().splitlines()[-1:]}")
                continue
            if shard_bytes(out) == want:
                right += 1
            else:
                problems.append(f"trial {trial}: resumed stream differs")
        print(f"threads={threads}: uninterrupted run {run_seconds:.2f}s, "
              f"{want[1]['total_tokens']} tokens in {len(want[0])} shards")
        print(f"  trials resumed to the uninterrupted bytes: {right}/{a.trials}")
        print(f"  kills: {kills}; mid-file (ids beyond the last recorded file): {mid_file}; "
              f"before any shard byte: {before_any}; after the run had ended: {after_end}")
        print(f"  failed or refused resumed runs: {len(problems)}")
        for p in problems:
            print("   ", p)


if __name__ == "__main__":
    main()
