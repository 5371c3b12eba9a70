"""Tokenize-pipeline benchmark.

Measures whole `quillmere_cpp.tokenize` runs (read, filter, encode, write
uint16 shards, completion list, meta.json) over ../shared/corpus/bench.jsonl.xz
(12,824 documents, 154 MB of multilingual prose and code) in three forms: one
uncompressed .jsonl, the .jsonl.xz itself, and four Snappy Parquet files;
each with 1 and 2 threads. Every run is a fresh child process (resume off,
no length cut), so its peak RSS is its own. Reports MB/s of document text,
docs/s, tokens/s and peak memory.

In the same run it times the usual alternative: the `tokenizers` library
(pip install tokenizers, for the benchmark only) reading the same .jsonl,
calling `encode_batch` on batches of 1,000 documents with RAYON_NUM_THREADS
set to 1 and 2, appending the end-of-text id and writing uint16 ids to one
file. Both use the same byte-level BPE tokenizer of about 32,000 entries
(bench/out/bpe32k.json, built by bench/encode_bench.py with `tokenizers`;
built here the same way when missing). Both read the .jsonl once before the
timed runs (warm page cache), and each timed run is preceded by a small
warm-up run of the same program.

--tokenizer gpt2 runs everything with a GPT-2 style byte-level BPE of
50,257 entries and the GPT-2 regex instead (bench/out/gpt2_style_50k.json,
built by bench/tiktoken_bench.py's builder). The run ends with the 2-thread
over 1-thread speed-up of each form and the .jsonl.xz run against
`xz -dc -T2` alone, timed in the same run.

--scale10 additionally tokenizes ten copies of the .jsonl.xz (1.5 GB of text)
with 2 threads and reports its peak memory, which should stay flat.

Run: python3 bench/tokenize_bench.py [--limit-mb N] [--scale10] [--no-alternative]
     [--tokenizer bpe32k|gpt2]
"""
import argparse
import json
import lzma
import os
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "shared", "corpus", "bench.jsonl.xz")
OUT = os.path.join(HERE, "out")
WORK = os.path.join(OUT, "tokenize")
TOKENIZERS = {"bpe32k": os.path.join(OUT, "bpe32k.json"),
              "gpt2": os.path.join(OUT, "gpt2_style_50k.json")}
TOKENIZER = TOKENIZERS["bpe32k"]
EOS = "<|endoftext|>"


def prepare(limit_mb, tokenizer):
    """Writes the three corpus forms under bench/out/tokenize and builds the
    tokenizer file when missing; returns (forms, text bytes, documents)."""
    os.makedirs(WORK, exist_ok=True)
    sys.path.insert(0, HERE)
    from encode_bench import build_bpe, load_texts
    texts, total = load_texts(int(limit_mb * 1e6))
    if tokenizer == TOKENIZERS["gpt2"]:
        from tiktoken_bench import build_gpt2_style
        build_gpt2_style(tokenizer)
    elif not os.path.exists(tokenizer):
        build_bpe(texts, tokenizer)
    tag = f"{limit_mb or 'all'}"
    jsonl = os.path.join(WORK, f"bench_{tag}.jsonl")
    xz = os.path.join(WORK, f"bench_{tag}.jsonl.xz")
    pq_dir = os.path.join(WORK, f"parquet_{tag}")
    if not os.path.exists(jsonl):
        with open(jsonl, "w", encoding="utf-8") as f:
            for t in texts:
                f.write(json.dumps({"text": t}, ensure_ascii=False) + "\n")
    if not os.path.exists(xz):
        if limit_mb:
            with lzma.open(xz, "wb", preset=1) as f, open(jsonl, "rb") as src:
                shutil.copyfileobj(src, f)
        else:
            os.symlink(os.path.abspath(CORPUS), xz)
    if not os.path.exists(pq_dir):
        import pyarrow
        import pyarrow.parquet as pq
        os.makedirs(pq_dir)
        parts = 4
        step = (len(texts) + parts - 1) // parts
        for i in range(parts):
            pq.write_table(pyarrow.table({"text": texts[i * step:(i + 1) * step]}),
                           os.path.join(pq_dir, f"part{i}.parquet"), compression="snappy")
    forms = {
        "jsonl": [jsonl],
        "jsonl.xz": [xz],
        "parquet x4": sorted(os.path.join(pq_dir, p) for p in os.listdir(pq_dir)),
    }
    with open(jsonl, "rb") as f:  # warm the page cache
        while f.read(1 << 24):
            pass
    return forms, total, len(texts)


# --- child processes ----------------------------------------------------------


def child_quillmere(inputs, threads, out_dir, tokenizer=TOKENIZER):
    import quillmere_cpp
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = tokenizer
    args.out_dir = out_dir
    args.env_file = os.path.join(out_dir, "none.env")
    args.threads = threads
    args.max_chars = 0
    args.resume = False
    start = time.perf_counter()
    quillmere_cpp.tokenize(args, inputs)
    elapsed = time.perf_counter() - start
    meta = json.load(open(os.path.join(out_dir, "meta.json")))
    return elapsed, meta["num_docs"], meta["total_tokens"]


def child_tokenizers(inputs, threads, out_dir, tokenizer=TOKENIZER):
    os.environ["RAYON_NUM_THREADS"] = str(threads)
    import array
    from tokenizers import Tokenizer
    tok = Tokenizer.from_file(tokenizer)
    eos = tok.token_to_id(EOS)
    os.makedirs(out_dir, exist_ok=True)
    start = time.perf_counter()
    docs = tokens = 0
    with open(os.path.join(out_dir, "ids.bin"), "wb") as out:
        for path in inputs:
            with open(path, encoding="utf-8") as f:
                batch = []
                for line in f:
                    batch.append(json.loads(line)["text"])
                    if len(batch) == 1000:
                        docs, tokens = flush(tok, batch, eos, out, docs, tokens, array)
                        batch = []
                if batch:
                    docs, tokens = flush(tok, batch, eos, out, docs, tokens, array)
    return time.perf_counter() - start, docs, tokens


def flush(tok, batch, eos, out, docs, tokens, array):
    ids = array.array("H")
    for enc in tok.encode_batch(batch, add_special_tokens=False):
        ids.extend(enc.ids)
        ids.append(eos)
    out.write(ids.tobytes())
    return docs + len(batch), tokens + len(ids)


def peak_rss_mib():
    """This process's own high-water mark. ru_maxrss would not do: Linux
    carries it across exec, so a child would report its parent's peak."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_child(kind, inputs, threads, label, tokenizer):
    out_dir = os.path.join(WORK, "runs", label.replace(" ", "_").replace(".", "_"))
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    cmd = [sys.executable, __file__, "--child", kind, "--threads", str(threads),
           "--tokenizer-file", tokenizer, "--out", out_dir, *inputs]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"{label} failed:\n{proc.stderr[-2000:]}")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    shutil.rmtree(out_dir, ignore_errors=True)
    return result


def time_xz_alone(path):
    """The floor of the compressed form: decompressing it with xz itself on
    two threads, output discarded; None when xz is not installed."""
    if shutil.which("xz") is None:
        return None
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        subprocess.run(["xz", "-dc", "-T2", path], stdout=sink, check=True)
    return time.perf_counter() - start


def report(label, text_bytes, r):
    s = r["elapsed"]
    print(f"  {label:<34} {s:7.2f} s  {text_bytes / s / 1e6:7.1f} MB/s  "
          f"{r['docs'] / s:8.0f} docs/s  {r['tokens'] / s / 1e6:6.2f} M tok/s  "
          f"peak {r['peak_mib']:6.0f} MiB  ({r['tokens']} tokens)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit-mb", type=float, default=0)
    ap.add_argument("--scale10", action="store_true")
    ap.add_argument("--no-alternative", action="store_true",
                    help="skip the tokenizers runs (they take minutes on the whole corpus)")
    ap.add_argument("--tokenizer", choices=sorted(TOKENIZERS), default="bpe32k")
    ap.add_argument("--tokenizer-file", help=argparse.SUPPRESS)
    ap.add_argument("--child")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--out")
    ap.add_argument("inputs", nargs="*")
    a = ap.parse_args()
    if a.child:
        fn = child_quillmere if a.child == "quillmere" else child_tokenizers
        elapsed, docs, tokens = fn(a.inputs, a.threads, a.out, a.tokenizer_file)
        print(json.dumps({"elapsed": elapsed, "docs": docs, "tokens": tokens,
                          "peak_mib": peak_rss_mib()}))
        return

    import importlib.util
    if not a.no_alternative and importlib.util.find_spec("tokenizers") is None:
        print("tokenizers is not installed (pip install tokenizers): alternative not timed")
        a.no_alternative = True
    tokenizer = TOKENIZERS[a.tokenizer]
    forms, text_bytes, ndocs = prepare(a.limit_mb, tokenizer)
    print(f"corpus: {ndocs} docs, {text_bytes / 1e6:.1f} MB of text; tokenizer {tokenizer}")
    warm = os.path.join(WORK, "warm.jsonl")
    with open(forms["jsonl"][0], encoding="utf-8") as src, open(warm, "w", encoding="utf-8") as dst:
        for _, line in zip(range(300), src):
            dst.write(line)
    run_child("quillmere", [warm], 1, "warm-up", tokenizer)
    if not a.no_alternative:
        run_child("tokenizers", [warm], 1, "warm-up", tokenizer)
    results = {}
    for threads in (1, 2):
        for form, inputs in forms.items():
            label = f"quillmere {form} t={threads}"
            results[label] = run_child("quillmere", inputs, threads, label, tokenizer)
            report(label, text_bytes, results[label])
        if a.no_alternative:
            continue
        label = f"tokenizers encode_batch t={threads}"
        results[label] = run_child("tokenizers", forms["jsonl"], threads, label, tokenizer)
        report(label, text_bytes, results[label])
    for threads in () if a.no_alternative else (1, 2):
        ours = results[f"quillmere jsonl t={threads}"]["elapsed"]
        theirs = results[f"tokenizers encode_batch t={threads}"]["elapsed"]
        print(f"  speed-up over tokenizers, jsonl, {threads} thread(s): {theirs / ours:.2f}x")

    for form in forms:
        one = results[f"quillmere {form} t=1"]["elapsed"]
        two = results[f"quillmere {form} t=2"]["elapsed"]
        print(f"  quillmere {form}: 2 threads over 1: {one / two:.2f}x")
    xz_time = time_xz_alone(forms["jsonl.xz"][0])
    if xz_time:
        ours = results["quillmere jsonl.xz t=2"]["elapsed"]
        print(f"  xz -dc -T2 alone: {xz_time:.2f} s; quillmere jsonl.xz t=2 takes "
              f"{ours / xz_time:.2f}x that")

    if a.scale10:
        copies = []
        for i in range(10):
            link = os.path.join(WORK, "scale10", f"copy{i}.jsonl.xz")
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.exists(link):
                os.symlink(os.path.abspath(forms["jsonl.xz"][0]), link)
            copies.append(link)
        r = run_child("quillmere", copies, 2, "quillmere 10x jsonl.xz t=2", tokenizer)
        report("quillmere 10x jsonl.xz t=2", text_bytes * 10, r)


if __name__ == "__main__":
    main()
