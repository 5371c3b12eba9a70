"""Training benchmark: quillmere_cpp.train against its peers, speed and quality.

Measures, on the "text" fields of /work/shared/corpus/bench.jsonl.xz (154 MB of
multilingual prose and code, decompressed to JSON Lines before any clock
starts), each training run in its own child process so peaks do not mix:
- wall time of the training call and peak resident memory (VmHWM of the
  child, which includes the Python interpreter, about 20-40 MiB);
- quality: every trained tokenizer, ours and the peer's, encodes the held-out
  documents (the last --held-mb MB of whole documents of the corpus, never
  trained on) with its own library's encoder; reported as UTF-8 bytes of
  held-out text per token (higher is better), measured after the peak.

Side by side (vocabulary 32,000, 2 threads, our default settings unless
--matched), ours and the peer run back to back for each kind:
- byte-level BPE, BPE and WordPiece against the `tokenizers` library's
  trainers (ByteLevel pre-tokenizer for byte-level BPE, WhitespaceSplit for
  the others, as our tokenizer.json declares; min_frequency 2;
  RAYON_NUM_THREADS=2) on the training documents (all of them, or the first
  --limit-mb MB). The peer's time excludes reading the corpus; its peak
  includes the corpus held as Python strings.
- BPE and Unigram against sentencepiece (num_threads 2, vocab_size 32000,
  hard_vocab_limit off) on the first --spm-mb MB (40) of the training
  documents, from a plain text file with one document per line, newlines
  inside a document replaced by spaces (pip install sentencepiece; it is used
  only here). Its time includes reading that file.
Ratios are ours / peer: the targets are at most 0.5 for time and peak memory
and at least 0.99 for bytes per token.

--matched trains ours with nothing dropped instead of our defaults (uncut
documents, min_freq 1, top_k 0), the settings the peers' earlier figures were
matched with, to separate the defaults' share of our speed and quality.

--scale10 instead trains byte-level BPE (ours only, 32,000, 2 threads,
defaults; --budget-mb M1,M2 repeats both runs with max_memory_mb M1, then M2)
on the training documents and on a 10x corpus made from them (about 1.7 GB of
text, written before the clock starts): the records repeated ten
times, copy r appending a suffix of its own to every word of four letters or
more, so distinct words keep growing with the corpus as they do in real data.
Reports time and peak memory of both and their ratios (time should grow about
linearly).

The machine is shared: the load average is printed before and after every
run, and timings taken under load are noisy.

--preset cl100k instead trains byte-level BPE cut by GPT-4's pattern
(TrainConfig.pre_tokenizer): ours (defaults) against `rustbpe` (whose default
pattern is that cut; pip install rustbpe) and against the `tokenizers`
library given the same Split + ByteLevel, on all training documents with 2
threads, then on the first 40 MB with one thread (RAYON_NUM_THREADS=1).
The peers' times exclude reading the corpus. It also times ours alone on all
training documents with 1 and 2 threads, in turn, three times each, and
prints the 2-thread median over the 1-thread median.

Run: python3 bench/train_bench.py [--limit-mb N] [--spm-mb 40] [--held-mb 5]
         [--kinds byte_bpe,bpe,wordpiece,unigram] [--matched] [--timeout S]
     python3 bench/train_bench.py --scale10 [--budget-mb 0,M]
     python3 bench/train_bench.py --preset cl100k
"""
import argparse
import json
import lzma
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

CORPUS = "/work/shared/corpus/bench.jsonl.xz"
VOCAB = 32000
THREADS = 2
SPECIAL = "<|endoftext|>"
KINDS = ["byte_bpe", "bpe", "wordpiece", "unigram"]
TOKENIZERS_KINDS = ["byte_bpe", "bpe", "wordpiece"]
SPM_KINDS = ["bpe", "unigram"]


def peak_mib():
    """Peak resident memory of this process image. VmHWM starts afresh at exec;
    ru_maxrss would keep the parent's peak, which holds the whole corpus."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def texts(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            text = json.loads(line).get("text")
            if isinstance(text, str) and text:
                yield text


def bytes_per_token(held_path, encode_batch):
    """UTF-8 bytes of the held-out documents per token, encoded 256 at a time."""
    total_bytes = total_tokens = 0
    batch = []

    def flush():
        nonlocal total_tokens
        total_tokens += sum(len(ids) for ids in encode_batch(batch))
        batch.clear()

    for text in texts(held_path):
        total_bytes += len(text.encode("utf-8"))
        batch.append(text)
        if len(batch) == 256:
            flush()
    if batch:
        flush()
    return total_bytes / max(total_tokens, 1)


# ---- children: one training run each, one JSON line on stdout ----

def child_quillmere(kind, corpus, held, workdir, matched, budget_mb, preset="whitespace",
                    threads=THREADS):
    import quillmere_cpp as qm

    cfg = qm.TrainConfig()
    cfg.trainer = getattr(qm.TrainerKind, kind)
    cfg.pre_tokenizer = preset
    cfg.vocab_size = VOCAB
    cfg.threads = threads
    if matched:
        cfg.max_chars_per_doc = 0
        cfg.min_freq = 1
        cfg.top_k = 0
    if budget_mb > 0:
        cfg.max_memory_mb = budget_mb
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
    tok = qm.Tokenizer(cfg.output_json)
    result = {"seconds": seconds, "peak_mib": peak, "baseline_mib": baseline,
              "vocab": tok.vocab_size}
    if held != "-":
        result["bpt"] = bytes_per_token(held, tok.encode_batch)
    print(json.dumps(result))


CL100K = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
          r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")


def child_tokenizers(kind, corpus, held):
    from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers

    docs = list(texts(corpus))
    if kind == "byte_bpe_cl100k":
        tok = Tokenizer(models.BPE())
        tok.pre_tokenizer = pre_tokenizers.Sequence([
            pre_tokenizers.Split(Regex(CL100K), "isolated"),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
        tok.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=VOCAB, min_frequency=2, special_tokens=[SPECIAL],
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                      show_progress=False)
    elif kind == "byte_bpe":
        tok = Tokenizer(models.BPE())
        tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        tok.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=VOCAB, min_frequency=2, special_tokens=[SPECIAL],
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                      show_progress=False)
    elif kind == "bpe":
        tok = Tokenizer(models.BPE(unk_token=SPECIAL))
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        trainer = trainers.BpeTrainer(vocab_size=VOCAB, min_frequency=2, special_tokens=[SPECIAL],
                                      show_progress=False)
    elif kind == "wordpiece":
        tok = Tokenizer(models.WordPiece(unk_token=SPECIAL))
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        trainer = trainers.WordPieceTrainer(vocab_size=VOCAB, min_frequency=2,
                                            special_tokens=[SPECIAL], show_progress=False)
    else:
        tok = Tokenizer(models.Unigram())
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        trainer = trainers.UnigramTrainer(vocab_size=VOCAB, special_tokens=[SPECIAL],
                                          unk_token=SPECIAL, show_progress=False)
    baseline = peak_mib()
    start = time.perf_counter()
    tok.train_from_iterator(docs, trainer=trainer, length=len(docs))
    seconds = time.perf_counter() - start
    peak = peak_mib()
    del docs
    bpt = bytes_per_token(held, lambda batch: [e.ids for e in tok.encode_batch(batch)])
    print(json.dumps({"seconds": seconds, "peak_mib": peak, "baseline_mib": baseline,
                      "vocab": tok.get_vocab_size(), "bpt": bpt}))


def child_rustbpe(corpus, held):
    import rustbpe

    docs = list(texts(corpus))
    tok = rustbpe.Tokenizer()
    baseline = peak_mib()
    start = time.perf_counter()
    tok.train_from_iterator(iter(docs), VOCAB)
    seconds = time.perf_counter() - start
    peak = peak_mib()
    del docs
    if tok.get_pattern() != CL100K:
        print("rustbpe's pattern is not cl100k: " + tok.get_pattern(), file=sys.stderr)
    bpt = bytes_per_token(held, tok.batch_encode)
    print(json.dumps({"seconds": seconds, "peak_mib": peak, "baseline_mib": baseline,
                      "vocab": tok.vocab_size, "bpt": bpt}))


def child_spm(kind, text_path, held, workdir):
    import sentencepiece as spm

    baseline = peak_mib()
    start = time.perf_counter()
    spm.SentencePieceTrainer.train(
        input=text_path, model_prefix=os.path.join(workdir, "spm"), model_type=kind,
        vocab_size=VOCAB, num_threads=THREADS, user_defined_symbols=[SPECIAL],
        # One document is one line here; the default (4192 bytes) would drop most.
        max_sentence_length=1 << 20, hard_vocab_limit=False, minloglevel=1)
    seconds = time.perf_counter() - start
    peak = peak_mib()
    sp = spm.SentencePieceProcessor(model_file=os.path.join(workdir, "spm.model"))
    bpt = bytes_per_token(held, sp.encode)
    print(json.dumps({"seconds": seconds, "peak_mib": peak, "baseline_mib": baseline,
                      "vocab": sp.get_piece_size(), "bpt": bpt}))


# ---- parent ----

def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def run_child(label, argv, env, timeout, log_path):
    """Runs one child; returns its JSON result, or a dict with "error"."""
    load_before = load()
    with open(log_path, "wb") as log:
        try:
            proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=log,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            result = {"error": "timed out after %d s" % timeout}
        else:
            lines = [l for l in proc.stdout.decode().splitlines() if l.startswith("{")]
            if proc.returncode != 0 or not lines:
                with open(log_path, "rb") as f:
                    tail = f.read()[-600:].decode(errors="replace").strip()
                result = {"error": "exit status %d: %s" % (proc.returncode, tail)}
            else:
                result = json.loads(lines[-1])
    result["load"] = "%s -> %s" % (load_before, load())
    if "error" in result:
        print("%-40s %s  (load %s)" % (label, result["error"], result["load"]), flush=True)
    else:
        bpt = result.get("bpt")
        print("%-40s %8.1f s  peak %7.1f MiB (baseline %5.1f)  vocab %6d  %s  load %s" % (
            label, result["seconds"], result["peak_mib"], result["baseline_mib"],
            result["vocab"], "%.3f bytes/token" % bpt if bpt else "", result["load"]),
            flush=True)
    return result


def split_corpus(corpus, held_bytes, train_path, held_path):
    """Decompresses corpus: the last documents holding at most held_bytes of text go
    to held_path, the others to train_path. Returns (train docs, train bytes, held docs,
    held bytes)."""
    records = []
    with lzma.open(corpus, "rt", encoding="utf-8") as src:
        for line in src:
            text = json.loads(line).get("text")
            if isinstance(text, str) and text:
                records.append((line if line.endswith("\n") else line + "\n",
                                len(text.encode("utf-8"))))
    cut = len(records)
    held_total = 0
    while cut > 0 and held_total + records[cut - 1][1] <= held_bytes:
        cut -= 1
        held_total += records[cut][1]
    with open(train_path, "w", encoding="utf-8") as f:
        f.writelines(line for line, _ in records[:cut])
    with open(held_path, "w", encoding="utf-8") as f:
        f.writelines(line for line, _ in records[cut:])
    return cut, sum(n for _, n in records[:cut]), len(records) - cut, held_total


def write_prefix(src_path, limit_bytes, out_path):
    """The longest prefix of whole documents with at most limit_bytes of text."""
    docs = total = 0
    with open(src_path, encoding="utf-8") as src, open(out_path, "w", encoding="utf-8") as dst:
        for line in src:
            size = len(json.loads(line)["text"].encode("utf-8"))
            if total + size > limit_bytes:
                break
            total += size
            docs += 1
            dst.write(line)
    return docs, total


def write_plain_text(src_path, out_path):
    """One document per line, its own newlines replaced by spaces."""
    with open(out_path, "w", encoding="utf-8") as dst:
        for text in texts(src_path):
            dst.write(text.replace("\r", " ").replace("\n", " ") + "\n")


LONG_WORD = re.compile(r"(\w{4,})")


def write_scaled(src_path, copies, out_path):
    """copies times every record; copy r > 0 appends "q" plus r's letters to every word
    of four or more word characters, so each copy brings words of its own."""
    total = 0
    with open(out_path, "w", encoding="utf-8") as dst:
        for r in range(copies):
            suffix = "q" + "".join(chr(ord("a") + int(d)) for d in str(r))
            for line in open(src_path, encoding="utf-8"):
                record = json.loads(line)
                text = record["text"]
                if r > 0:
                    text = LONG_WORD.sub(lambda m: m.group(1) + suffix, text)
                total += len(text.encode("utf-8"))
                dst.write(json.dumps({"text": text}, ensure_ascii=False) + "\n")
    return total


def ratio(ours, peer, key):
    if "error" in peer or "error" in ours or not peer.get(key):
        return "-"
    return "%.2f" % (ours[key] / peer[key])


def thread_scaling(args, env, ours, train_all, size, repeats=3):
    """Ours alone on the whole training split with 1 and then 2 threads, in turn,
    `repeats` times (no quality pass): the median 2-thread wall time over the
    median 1-thread one, which should be at most 0.6."""
    times = {1: [], 2: []}
    for _ in range(repeats):
        for threads in (1, 2):
            r = ours("quillmere_cpp %s (%.0f MB, %d thread%s, scaling)"
                     % (args.preset, size / 1e6, threads, "s" if threads > 1 else ""),
                     "byte_bpe", train_all, "-", preset=args.preset, threads=threads,
                     child_env=dict(env, RAYON_NUM_THREADS=str(threads)))
            if "error" not in r:
                times[threads].append(r["seconds"])
    if times[1] and times[2]:
        one = sorted(times[1])[len(times[1]) // 2]
        two = sorted(times[2])[len(times[2]) // 2]
        print("thread scaling, whole split: 1 thread %.2f s, 2 threads %.2f s (medians of %d): "
              "%.2f of one thread's time (target at most 0.60)" % (one, two, repeats, two / one))


def run_preset_comparison(args, tmp, me, env, ours, train_all, held, size):
    """Byte-level BPE cut by args.preset: ours, rustbpe and tokenizers on the whole
    training split with 2 threads, then on its first 40 MB with one thread."""
    try:
        import rustbpe  # noqa: F401
        have_rustbpe = True
    except ImportError:
        have_rustbpe = False
        print("rustbpe is not installed (pip install rustbpe): skipped")
    prefix = os.path.join(tmp, "train_40mb.jsonl")
    d, s = write_prefix(train_all, int(40e6), prefix)
    rows = []
    for corpus, mb, threads in [(train_all, size / 1e6, THREADS), (prefix, s / 1e6, 1)]:
        child_env = dict(env, RAYON_NUM_THREADS=str(threads))
        note = "%.0f MB, %d thread%s" % (mb, threads, "s" if threads > 1 else "")
        mine = ours("quillmere_cpp %s (%s)" % (args.preset, note), "byte_bpe", corpus, held,
                    preset=args.preset, threads=threads, child_env=child_env)
        peers = []
        if have_rustbpe:
            peers.append(("rustbpe", run_child(
                "rustbpe (%s)" % note, [sys.executable, me, "--child", "rustbpe", "-", corpus,
                                        held], child_env, args.timeout,
                os.path.join(tmp, "rustbpe_%d.log" % threads))))
        peers.append(("tokenizers", run_child(
            "tokenizers Split+ByteLevel (%s)" % note,
            [sys.executable, me, "--child", "tokenizers", "byte_bpe_cl100k", corpus, held],
            child_env, args.timeout, os.path.join(tmp, "tokenizers_%d.log" % threads))))
        for name, peer in peers:
            rows.append(("%s vs %s" % (note, name), mine, peer))
    thread_scaling(args, env, ours, train_all, size)
    print("\nratios ours / peer (targets: time and peak at most 0.50, bytes/token at least 0.995):")
    print("%-36s %8s %8s %12s" % ("", "time", "peak", "bytes/token"))
    for label, mine, peer in rows:
        print("%-36s %8s %8s %12s" % (label, ratio(mine, peer, "seconds"),
                                      ratio(mine, peer, "peak_mib"), ratio(mine, peer, "bpt")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", default=CORPUS)
    ap.add_argument("--limit-mb", type=float, default=0.0,
                    help="compare with tokenizers on the first N MB of training documents")
    ap.add_argument("--spm-mb", type=float, default=40.0,
                    help="compare with sentencepiece on the first N MB of training documents")
    ap.add_argument("--held-mb", type=float, default=5.0,
                    help="hold out the last N MB of documents for the quality figures")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--matched", action="store_true",
                    help="train ours with nothing dropped instead of our defaults")
    ap.add_argument("--scale10", action="store_true",
                    help="byte-level BPE on the corpus and on a 10x corpus, ours only")
    ap.add_argument("--budget-mb", default="0",
                    help="max_memory_mb for --scale10; a comma-separated list runs each")
    ap.add_argument("--preset", default="",
                    help="byte-level BPE with this pre_tokenizer preset (cl100k) against rustbpe "
                         "and tokenizers")
    ap.add_argument("--timeout", type=float, default=3600.0,
                    help="seconds before a run is stopped and reported as timed out")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        who, kind, path, held, *rest = args.child
        if who == "quillmere":
            child_quillmere(kind, path, held, rest[0], rest[1] == "1", int(rest[2]),
                            *(rest[3:4] or ["whitespace"]), *[int(t) for t in rest[4:5]])
        elif who == "rustbpe":
            child_rustbpe(path, held)
        elif who == "tokenizers":
            child_tokenizers(kind, path, held)
        else:
            child_spm(kind, path, held, rest[0])
        return

    kinds = [k for k in args.kinds.split(",") if k]
    budgets = [int(b) for b in args.budget_mb.split(",") if b]
    for k in kinds:
        if k not in KINDS:
            ap.error("unknown kind: " + k)
    tmp = tempfile.mkdtemp(prefix="train_bench_")
    me = os.path.abspath(__file__)
    env = dict(os.environ, RAYON_NUM_THREADS=str(THREADS))

    def ours(label, kind, corpus, held, matched=args.matched, budget=0, preset="whitespace",
             threads=THREADS, child_env=env):
        workdir = tempfile.mkdtemp(prefix="qm_%s_" % kind, dir=tmp)
        r = run_child(label, [sys.executable, me, "--child", "quillmere", kind, corpus, held,
                              workdir, "1" if matched else "0", str(budget), preset,
                              str(threads)],
                      child_env, args.timeout, os.path.join(workdir, "stderr.log"))
        shutil.rmtree(workdir, ignore_errors=True)
        return r

    try:
        print("load average at start: %s; cpus: %d" % (load(), os.cpu_count()), flush=True)
        train_all = os.path.join(tmp, "train.jsonl")
        held = os.path.join(tmp, "held.jsonl")
        docs, size, held_docs, held_size = split_corpus(
            args.corpus, int(args.held_mb * 1e6), train_all, held)
        print("corpus %s decompressed: %d training documents (%.1f MB of text), the last %d "
              "(%.1f MB) held out" % (args.corpus, docs, size / 1e6, held_docs, held_size / 1e6))
        print("vocab_size %d, %d threads, %s; each run in its own process; peak = VmHWM "
              "of the process, baseline = before training\n" % (
                  VOCAB, THREADS, "matched settings (max_chars_per_doc 0, min_freq 1, top_k 0)"
                  if args.matched else "our default settings"), flush=True)

        if args.scale10:
            scaled = os.path.join(tmp, "scaled10.jsonl")
            scaled_size = write_scaled(train_all, 10, scaled)
            print("10x corpus: %.1f MB of text\n" % (scaled_size / 1e6), flush=True)
            for budget in budgets:
                note = " budget %d MiB" % budget if budget else ""
                one = ours("byte_bpe 1x (%.0f MB)%s" % (size / 1e6, note), "byte_bpe",
                           train_all, "-", budget=budget)
                ten = ours("byte_bpe 10x (%.0f MB)%s" % (scaled_size / 1e6, note), "byte_bpe",
                           scaled, "-", budget=budget)
                print("10x / 1x%s: time %s (linear: 10), peak %s\n" % (
                    note, ratio(ten, one, "seconds"), ratio(ten, one, "peak_mib")), flush=True)
            return

        if args.preset:
            run_preset_comparison(args, tmp, me, env, ours, train_all, held, size)
            return

        main_corpus = train_all
        if args.limit_mb > 0:
            main_corpus = os.path.join(tmp, "train_prefix.jsonl")
            d, s = write_prefix(train_all, int(args.limit_mb * 1e6), main_corpus)
            print("tokenizers comparison on the first %d documents (%.1f MB)" % (d, s / 1e6))
        spm_corpus = os.path.join(tmp, "spm_prefix.jsonl")
        d, s = write_prefix(train_all, int(args.spm_mb * 1e6), spm_corpus)
        print("sentencepiece comparison on the first %d documents (%.1f MB)\n" % (d, s / 1e6),
              flush=True)

        pairs = []  # (label, ours, peer)
        for kind in [k for k in TOKENIZERS_KINDS if k in kinds]:
            mine = ours("quillmere_cpp " + kind, kind, main_corpus, held)
            peer = run_child("tokenizers " + kind,
                             [sys.executable, me, "--child", "tokenizers", kind, main_corpus,
                              held], env, args.timeout,
                             os.path.join(tmp, "tokenizers_%s.log" % kind))
            pairs.append(("%s vs tokenizers" % kind, mine, peer))

        try:
            import sentencepiece  # noqa: F401
            have_spm = True
        except ImportError:
            have_spm = False
            print("sentencepiece is not installed (pip install sentencepiece): skipped")
        if have_spm:
            text_path = os.path.join(tmp, "spm_prefix.txt")
            write_plain_text(spm_corpus, text_path)
            for kind in [k for k in SPM_KINDS if k in kinds]:
                mine = ours("quillmere_cpp %s (%g MB)" % (kind, args.spm_mb), kind, spm_corpus,
                            held)
                workdir = tempfile.mkdtemp(prefix="spm_%s_" % kind, dir=tmp)
                peer = run_child("sentencepiece %s (%g MB)" % (kind, args.spm_mb),
                                 [sys.executable, me, "--child", "spm", kind, text_path, held,
                                  workdir], env, args.timeout,
                                 os.path.join(workdir, "stderr.log"))
                pairs.append(("%s vs sentencepiece" % kind, mine, peer))

        print("\nratios ours / peer (targets: time and peak at most 0.50, bytes/token at "
              "least 0.99):")
        print("%-28s %8s %8s %12s" % ("", "time", "peak", "bytes/token"))
        for label, mine, peer in pairs:
            print("%-28s %8s %8s %12s" % (label, ratio(mine, peer, "seconds"),
                                          ratio(mine, peer, "peak_mib"),
                                          ratio(mine, peer, "bpt")))
        print("\nload average at end: %s" % load())
    finally:
        if args.keep:
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
