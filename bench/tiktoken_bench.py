"""Encoding against tiktoken on the same GPT-2 style ranks.

Builds a GPT-2 style byte-level BPE file of about 50,000 entries (the GPT-2
pattern, trained with the `tokenizers` library on part of the corpus and
cached in bench/out/), gives the same ranks and pattern to a
`tiktoken.Encoding` built here, and checks that quillmere_cpp, tiktoken and
`tokenizers` give the same ids on a sample of the corpus. It then encodes the
corpus with one core: quillmere_cpp cold (fresh Tokenizer) and warm (second
pass), tiktoken (`encode_ordinary`, no cache to warm: two passes) and
`tokenizers` (RAYON_NUM_THREADS=1). For comparison it times, in the same run,
our trainer's kind of file (a whitespace cut and ByteLevel without regex, the
copy-free path; bench/out/bpe32k_our_cut.json from encode_bench.py).

With --pipeline it also runs whole tokenize jobs (read the .jsonl.xz, encode,
write shards) with each of the two files, 1 and 2 threads, one child process
each.

Needs tiktoken and tokenizers (pip install tiktoken tokenizers).

Run: python3 bench/tiktoken_bench.py [--limit-mb N] [--pipeline]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from encode_bench import CORPUS, OUT, build_bpe, load_texts, with_our_cut  # noqa: E402

GPT2_PATTERN = (r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+"""
                r"""|\s+(?!\S)|\s+""")
EOS = "<|endoftext|>"
VOCAB = 50257


def byte_decoder():
    """The byte-level alphabet: printable bytes stand for themselves, the
    others are shifted above U+0100 in byte order."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 256
    for b in range(256):
        if b in printable:
            table[chr(b)] = b
        else:
            table[chr(extra)] = b
            extra += 1
    return table


def build_gpt2_style(path):
    if os.path.exists(path):
        return
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=VOCAB, special_tokens=[EOS],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                  show_progress=False)
    sample, _ = load_texts(int(20e6))
    tok.train_from_iterator(sample, trainer=trainer)
    tok.save(path)


def tiktoken_encoding(path):
    import tiktoken
    doc = json.load(open(path, encoding="utf-8"))
    to_byte = byte_decoder()
    ranks = {bytes(to_byte[c] for c in token): rank
             for token, rank in doc["model"]["vocab"].items()}
    specials = {t["content"]: t["id"] for t in doc["added_tokens"]}
    return tiktoken.Encoding("gpt2_style", pat_str=GPT2_PATTERN,
                             mergeable_ranks=ranks, special_tokens=specials)


def check_same_ids(path, encoding, texts):
    import quillmere_cpp
    from tokenizers import Tokenizer as HFTokenizer
    ours = quillmere_cpp.Tokenizer(path)
    hf = HFTokenizer.from_file(path)
    step = max(1, len(texts) // 1000)
    sample = texts[::step]
    diff_tiktoken = diff_hf = 0
    for text in sample:
        ids = ours.encode(text)
        diff_tiktoken += ids != encoding.encode_ordinary(text)
        diff_hf += ids != hf.encode(text, add_special_tokens=False).ids
    print(f"same ids on {len(sample)} documents: tiktoken differs on {diff_tiktoken}, "
          f"tokenizers on {diff_hf}")


def timed(fn, texts):
    start = time.perf_counter()
    tokens = 0
    for text in texts:
        tokens += len(fn(text))
    return time.perf_counter() - start, tokens


def line(label, mb, seconds, tokens, base=None):
    extra = f"  ({base / seconds:4.2f}x tiktoken)" if base else ""
    print(f"  {label:<46} {mb / seconds:7.1f} MB/s {tokens / seconds / 1e6:6.2f} M tok/s{extra}")


def encode_speeds(gpt2_path, our_cut_path, encoding, texts, mb, skip_tokenizers):
    import quillmere_cpp
    tk_seconds, tk_tokens = timed(encoding.encode_ordinary, texts)
    tk_seconds2, _ = timed(encoding.encode_ordinary, texts)
    tk_best = min(tk_seconds, tk_seconds2)
    print("single thread, whole texts:")
    line("tiktoken, first pass", mb, tk_seconds, tk_tokens)
    line("tiktoken, second pass", mb, tk_seconds2, tk_tokens)
    for label, path in [("quillmere_cpp, GPT-2 style file", gpt2_path),
                        ("quillmere_cpp, our trainer's kind (32k)", our_cut_path)]:
        tok = quillmere_cpp.Tokenizer(path)
        cold, tokens = timed(tok.encode, texts)
        warm, _ = timed(tok.encode, texts)
        line(label + ", cold", mb, cold, tokens, tk_best)
        line(label + ", warm", mb, warm, tokens, tk_best)
        del tok
    if not skip_tokenizers:
        os.environ["RAYON_NUM_THREADS"] = "1"
        from tokenizers import Tokenizer as HFTokenizer
        hf = HFTokenizer.from_file(gpt2_path)
        seconds, tokens = timed(lambda t: hf.encode(t, add_special_tokens=False).ids, texts)
        line("tokenizers, GPT-2 style file", mb, seconds, tokens, tk_best)


def child_tokenize(path, threads, out_dir):
    from tokenize_bench import child_quillmere
    elapsed, _, tokens = child_quillmere([CORPUS], threads, out_dir, tokenizer=path)
    print(json.dumps({"elapsed": elapsed, "tokens": tokens}))


def pipeline(gpt2_path, our_cut_path, mb):
    print(f"tokenize runs on the whole {os.path.basename(CORPUS)} ({mb:.1f} MB of text):")
    for label, path in [("GPT-2 style file", gpt2_path), ("our trainer's kind (32k)", our_cut_path)]:
        for threads in (1, 2):
            out_dir = os.path.join(OUT, "tiktoken_pipeline")
            shutil.rmtree(out_dir, ignore_errors=True)
            os.makedirs(out_dir)
            proc = subprocess.run([sys.executable, __file__, "--child", path, str(threads), out_dir],
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                sys.exit(proc.stderr[-2000:])
            r = json.loads(proc.stdout.strip().splitlines()[-1])
            shutil.rmtree(out_dir, ignore_errors=True)
            print(f"  {label:<28} {threads} thread(s): {r['elapsed']:6.1f} s, "
                  f"{mb / r['elapsed']:6.1f} MB/s, {r['tokens']} tokens")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child_tokenize(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit-mb", type=float, default=0, help="only the first N MB of text")
    parser.add_argument("--pipeline", action="store_true", help="also time whole tokenize runs")
    parser.add_argument("--skip-tokenizers", action="store_true",
                        help="leave out the (slow) tokenizers encode pass")
    args = parser.parse_args()
    import importlib.util
    missing = [m for m in ("tiktoken", "tokenizers") if importlib.util.find_spec(m) is None]
    if missing:
        sys.exit(f"this benchmark needs {' and '.join(missing)} (pip install {' '.join(missing)})")
    os.makedirs(OUT, exist_ok=True)
    texts, total = load_texts(int(args.limit_mb * 1e6))
    mb = total / 1e6
    gpt2_path = os.path.join(OUT, "gpt2_style_50k.json")
    build_gpt2_style(gpt2_path)
    bpe_path = os.path.join(OUT, "bpe32k.json")
    build_bpe(texts, bpe_path)
    our_cut_path = with_our_cut(bpe_path, OUT)
    encoding = tiktoken_encoding(gpt2_path)
    print(f"corpus: {len(texts)} texts, {mb:.1f} MB; GPT-2 style file {gpt2_path}, "
          f"{encoding.n_vocab} entries")
    check_same_ids(gpt2_path, encoding, texts)
    encode_speeds(gpt2_path, our_cut_path, encoding, texts, mb, args.skip_tokenizers)
    if args.pipeline:
        pipeline(gpt2_path, our_cut_path, mb if not args.limit_mb else load_texts(0)[1] / 1e6)


if __name__ == "__main__":
    main()
