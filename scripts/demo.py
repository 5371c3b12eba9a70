"""The main job, end to end, on data every machine with Python has.

1. Builds a small real-text corpus (JSON Lines) from the docstrings and
   sources of the Python standard library.
2. Trains a byte-level BPE tokenizer on it with quillmere_cpp.train, cut
   by GPT-4's cl100k pattern (letters, digits in groups of up to three and
   punctuation apart), as recent model families train theirs.
3. Tokenizes the corpus into binary token shards with quillmere_cpp.tokenize.
4. Shows the results: meta.json, the shards, and a sample text encoded and
   decoded with the trained tokenizer.

Everything is written under build/demo/. The trainer and the tokenizer print
their settings, progress and summaries on standard error.
"""
import json
import os
import shutil
import sys
import sysconfig

import quillmere_cpp

OUT = os.path.join("build", "demo")
MAX_CORPUS_BYTES = 8_000_000


def build_corpus(path):
    stdlib = sysconfig.get_paths()["stdlib"]
    written = 0
    docs = 0
    with open(path, "w", encoding="utf-8") as out:
        for root, dirs, files in os.walk(stdlib):
            dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "test", "tests", "__pycache__"))
            for name in sorted(files):
                if not name.endswith(".py"):
                    continue
                try:
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        text = f.read()
                except (OSError, UnicodeDecodeError):
                    continue
                if not text.strip():
                    continue
                out.write(json.dumps({"text": text, "source": name}, ensure_ascii=False) + "\n")
                written += len(text.encode("utf-8"))
                docs += 1
                if written >= MAX_CORPUS_BYTES:
                    return docs, written
    return docs, written


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    corpus = os.path.join(OUT, "corpus.jsonl")
    docs, size = build_corpus(corpus)
    print(f"corpus: {docs} documents, {size / 1e6:.1f} MB of Python standard library source -> {corpus}")

    config = quillmere_cpp.TrainConfig()
    config.trainer = quillmere_cpp.TrainerKind.byte_bpe
    config.pre_tokenizer = "cl100k"
    config.vocab_size = 8000
    config.chunk_dir = os.path.join(OUT, "chunks")
    config.output_json = os.path.join(OUT, "tokenizer.json")
    config.output_vocab = os.path.join(OUT, "vocab.json")
    config.output_merges = os.path.join(OUT, "merges.txt")
    quillmere_cpp.train(config, [corpus])

    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = config.output_json
    args.out_dir = os.path.join(OUT, "tokens")
    args.max_tokens_per_shard = 500_000
    quillmere_cpp.tokenize(args, [corpus])

    tok = quillmere_cpp.Tokenizer(config.output_json)
    print(f"\ntokenizer: {tok.model_name}, {tok.vocab_size} tokens")
    with open(os.path.join(args.out_dir, "meta.json"), encoding="utf-8") as f:
        meta = json.load(f)
    print("meta.json:", json.dumps({k: v for k, v in meta.items() if not isinstance(v, list)}, indent=2))
    shards = sorted(os.listdir(os.path.join(args.out_dir, "shards")))
    print(f"shards ({len(shards)}): {', '.join(shards[:5])}{' ...' if len(shards) > 5 else ''}")

    sample = 'def greet(name):\n    """Say hello."""\n    return f"Hello, {name}!"\n'
    ids = tok.encode(sample)
    print(f"\nsample ({len(sample)} characters) -> {len(ids)} tokens:")
    print("  ", [tok.id_to_token(i) for i in ids])
    decoded = tok.decode(ids, clean_up_tokenization_spaces=False)
    print("decoded equals the sample:", decoded == sample)
    return 0 if decoded == sample else 1


if __name__ == "__main__":
    sys.exit(main())
