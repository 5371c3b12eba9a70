"""Training benchmark: quillmere_cpp.train for the four model kinds, and peers.

Measures wall time and peak resident memory (ru_maxrss) of training
byte-level BPE, BPE, WordPiece and Unigram with quillmere_cpp.train
(vocabulary 32,000, 2 counting threads) on the "text" fields of
/work/shared/corpus/bench.jsonl.xz (154 MB of multilingual prose and code),
each kind in its own process so peaks do not mix. Every run gets a fresh
chunk_dir (resume off) and writes its outputs under a temporary directory.
The time covers the whole train() call: reading and decompressing the corpus,
counting, and the model's training. Documents are not cut
(max_chars_per_doc 0), so every trainer sees the same text; the other
settings are the defaults (min_freq 2, top_k 200000 words per reduction).

With --peers it also trains, on the same documents and each in its own
process:
- the `tokenizers` library's four trainers, run by bench/peer_train_bench.py
  (RAYON_NUM_THREADS=2; it reads the corpus before its clock starts, and its
  peak includes the corpus held as Python strings);
- `sentencepiece` BPE and Unigram (vocab_size 32000, num_threads 2), from a
  plain text file with one document per line, newlines inside a document
  replaced by spaces (written before the clock starts; pip install
  sentencepiece, used only here).

--limit-mb N trains on the longest prefix of whole documents holding at most
N MB of text, rewritten as .jsonl.xz in the temporary directory so every
trainer reads the same kind of file. --timeout S stops a run after S seconds
and reports it as timed out. The corpus file is read once before the first
run so every run finds it in the page cache. The load average is printed
before and after every run: the machine is shared.

Run: python3 bench/train_bench.py [--limit-mb N] [--peers] [--timeout S]
                                  [--kinds byte_bpe,bpe,wordpiece,unigram]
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
CORPUS = "/work/shared/corpus/bench.jsonl.xz"
PEER_SCRIPT = os.path.join(HERE, "peer_train_bench.py")
VOCAB = 32000
THREADS = 2
KINDS = ["byte_bpe", "bpe", "wordpiece", "unigram"]
SPM_KINDS = ["bpe", "unigram"]


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def texts(path):
    with lzma.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            text = json.loads(line).get("text")
            if isinstance(text, str) and text:
                yield text


# ---- children: one training run each, one JSON line on stdout ----

def child_quillmere(kind, corpus, workdir):
    import quillmere_cpp as qm

    cfg = qm.TrainConfig()
    cfg.trainer = getattr(qm.TrainerKind, kind)
    cfg.vocab_size = VOCAB
    cfg.threads = THREADS
    cfg.max_chars_per_doc = 0
    cfg.chunk_dir = os.path.join(workdir, "chunks")
    cfg.resume = False
    cfg.output_json = os.path.join(workdir, "tokenizer.json")
    cfg.output_vocab = os.path.join(workdir, "vocab.json")
    cfg.output_merges = os.path.join(workdir, "merges.txt")
    baseline = peak_mib()
    start = time.perf_counter()
    qm.train(cfg, [corpus])
    seconds = time.perf_counter() - start
    peak = peak_mib()
    vocab = qm.Tokenizer(cfg.output_json).vocab_size
    print(json.dumps({"seconds": seconds, "peak_mib": peak, "baseline_mib": baseline,
                      "vocab": vocab}))


def child_spm(kind, text_path, workdir):
    import sentencepiece as spm

    baseline = peak_mib()
    start = time.perf_counter()
    spm.SentencePieceTrainer.train(
        input=text_path, model_prefix=os.path.join(workdir, "spm"), model_type=kind,
        vocab_size=VOCAB, num_threads=THREADS, user_defined_symbols=["<|endoftext|>"],
        # One document is one line here; the default (4192 bytes) would drop most.
        max_sentence_length=1 << 20, hard_vocab_limit=False, minloglevel=1)
    seconds = time.perf_counter() - start
    peak = peak_mib()
    sp = spm.SentencePieceProcessor(model_file=os.path.join(workdir, "spm.model"))
    print(json.dumps({"seconds": seconds, "peak_mib": peak, "baseline_mib": baseline,
                      "vocab": sp.get_piece_size()}))


# ---- parent ----

def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def run_child(label, argv, env, timeout, log_path):
    """Runs one child; returns its JSON result, or a dict with "error"."""
    load_before = load()
    with open(log_path, "wb") as log:
        start = time.perf_counter()
        try:
            proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=log,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            result = {"error": "timed out after %d s" % timeout}
        else:
            wall = time.perf_counter() - start
            lines = [l for l in proc.stdout.decode().splitlines() if l.startswith("{")]
            if proc.returncode != 0 or not lines:
                with open(log_path, "rb") as f:
                    tail = f.read()[-600:].decode(errors="replace").strip()
                result = {"error": "exit status %d: %s" % (proc.returncode, tail)}
            else:
                result = json.loads(lines[-1])
                result["process_s"] = wall
    result["load"] = "%s -> %s" % (load_before, load())
    if "error" in result:
        print("%-28s %s  (load %s)" % (label, result["error"], result["load"]), flush=True)
    else:
        baseline = result.get("baseline_mib")
        print("%-28s %8.1f s  peak %7.1f MiB  (baseline %s)  vocab %6d  load %s" % (
            label, result["seconds"], result["peak_mib"],
            "%5.1f MiB" % baseline if baseline is not None else "    -    ",
            result["vocab"], result["load"]), flush=True)
    return result


def write_prefix(corpus, limit_bytes, out_path):
    """Whole documents up to limit_bytes of text, as .jsonl.xz; returns (docs, bytes)."""
    docs = total = 0
    with lzma.open(corpus, "rt", encoding="utf-8") as src, \
            lzma.open(out_path, "wt", encoding="utf-8", preset=1) as dst:
        for line in src:
            text = json.loads(line).get("text")
            if isinstance(text, str) and text:
                size = len(text.encode("utf-8"))
                if total + size > limit_bytes:
                    break
                total += size
                docs += 1
            dst.write(line if line.endswith("\n") else line + "\n")
    return docs, total


def write_plain_text(corpus, out_path):
    """One document per line, its own newlines replaced by spaces."""
    docs = total = 0
    with open(out_path, "w", encoding="utf-8") as dst:
        for text in texts(corpus):
            line = text.replace("\r", " ").replace("\n", " ")
            dst.write(line + "\n")
            docs += 1
            total += len(text.encode("utf-8"))
    return docs, total


def ratio(peer, ours, key):
    if "error" in peer or "error" in ours or ours[key] <= 0:
        return "-"
    return "%.2fx" % (peer[key] / ours[key])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--limit-mb", type=float, default=0.0,
                    help="train on a prefix of whole documents with at most this much text")
    ap.add_argument("--peers", action="store_true",
                    help="also train tokenizers and sentencepiece on the same text")
    ap.add_argument("--timeout", type=float, default=1800.0,
                    help="seconds before a run is stopped and reported as timed out")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--child", nargs=4, metavar=("WHO", "KIND", "INPUT", "WORKDIR"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        who, kind, path, workdir = args.child
        (child_quillmere if who == "quillmere" else child_spm)(kind, path, workdir)
        return

    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in KINDS:
            ap.error("unknown kind: " + k)
    tmp = tempfile.mkdtemp(prefix="train_bench_")
    try:
        print("load average at start: %s; cpus: %d" % (load(), os.cpu_count()), flush=True)
        with open(args.corpus, "rb") as f:  # warm the page cache
            while f.read(1 << 22):
                pass
        corpus = args.corpus
        if args.limit_mb > 0:
            corpus = os.path.join(tmp, "prefix.jsonl.xz")
            docs, size = write_prefix(args.corpus, int(args.limit_mb * 1e6), corpus)
            print("corpus: first %d documents of %s, %.1f MB of text (rewritten as %s)" % (
                docs, args.corpus, size / 1e6, os.path.basename(corpus)), flush=True)
        else:
            print("corpus: %s (all documents)" % corpus, flush=True)
        print("vocab_size %d, %d threads, each run in its own process; peak = ru_maxrss of "
              "the process, baseline = before training started\n" % (VOCAB, THREADS), flush=True)

        results = {}
        for kind in kinds:
            workdir = tempfile.mkdtemp(prefix="qm_%s_" % kind, dir=tmp)
            results[("quillmere", kind)] = run_child(
                "quillmere_cpp " + kind,
                [sys.executable, os.path.abspath(__file__), "--child", "quillmere", kind,
                 corpus, workdir],
                dict(os.environ), args.timeout, os.path.join(workdir, "stderr.log"))
            shutil.rmtree(os.path.join(workdir, "chunks"), ignore_errors=True)

        if args.peers:
            print("\ntokenizers (bench/peer_train_bench.py, RAYON_NUM_THREADS=%d; time "
                  "excludes reading the corpus, peak includes it as Python strings):" % THREADS,
                  flush=True)
            env = dict(os.environ, RAYON_NUM_THREADS=str(THREADS))
            for kind in kinds:
                r = run_child("tokenizers " + kind,
                              [sys.executable, PEER_SCRIPT, "--one", kind, corpus],
                              env, args.timeout, os.path.join(tmp, "tokenizers_%s.log" % kind))
                results[("tokenizers", kind)] = r

            try:
                import sentencepiece  # noqa: F401
                have_spm = True
            except ImportError:
                have_spm = False
                print("\nsentencepiece is not installed (pip install sentencepiece): skipped")
            if have_spm:
                text_path = os.path.join(tmp, "corpus.txt")
                docs, size = write_plain_text(corpus, text_path)
                print("\nsentencepiece (num_threads=%d) on %s: %d documents, one per line, "
                      "newlines inside documents replaced by spaces (%.1f MB of text; the time "
                      "includes reading this file):" % (THREADS, os.path.basename(text_path),
                                                        docs, size / 1e6), flush=True)
                for kind in SPM_KINDS:
                    if kind not in kinds:
                        continue
                    workdir = tempfile.mkdtemp(prefix="spm_%s_" % kind, dir=tmp)
                    results[("sentencepiece", kind)] = run_child(
                        "sentencepiece " + kind,
                        [sys.executable, os.path.abspath(__file__), "--child", "spm", kind,
                         text_path, workdir],
                        dict(os.environ), args.timeout, os.path.join(workdir, "stderr.log"))

            print("\nratios (peer / quillmere_cpp; above 1 means we are faster or smaller):")
            print("%-28s %10s %10s" % ("", "time", "peak RSS"))
            for (who, kind), r in results.items():
                if who == "quillmere":
                    continue
                ours = results[("quillmere", kind)]
                print("%-28s %10s %10s" % (who + " " + kind, ratio(r, ours, "seconds"),
                                           ratio(r, ours, "peak_mib")))
        print("\nload average at end: %s" % load())
    finally:
        if args.keep:
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
