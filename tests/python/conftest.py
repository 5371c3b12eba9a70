import itertools
import json
import lzma
import os
import random
import shutil
from pathlib import Path

import pytest


def _find_corpus():
    """shared/corpus/bench.jsonl.xz beside the checkout or beside a folder above it."""
    for folder in Path(__file__).resolve().parents[3:]:
        candidate = folder / "shared" / "corpus" / "bench.jsonl.xz"
        if candidate.exists():
            return candidate
    return Path(__file__).resolve().parents[3] / "shared" / "corpus" / "bench.jsonl.xz"


CORPUS = _find_corpus()


def corpus_heads(limit, width=2000):
    """The first `limit` non-empty documents of the shared corpus, each cut to
    its first `width` characters."""
    docs = []
    with lzma.open(CORPUS, "rt", encoding="utf-8") as f:
        for line in f:
            text = json.loads(line).get("text")
            if text:
                docs.append(text[:width])
            if len(docs) >= limit:
                break
    return docs


def corpus_windows(lines, width, seed):
    """A window of `width` characters, at a place drawn with `seed`, of each of
    the first `lines` documents of the shared corpus."""
    rng = random.Random(seed)
    docs = []
    with lzma.open(CORPUS, "rt", encoding="utf-8") as f:
        for line in itertools.islice(f, lines):
            text = json.loads(line)["text"]
            start = rng.randrange(max(1, len(text) - width))
            docs.append(text[start:start + width])
    return docs

# Our whitespace rule in the tokenizer.json format's regex syntax, as the
# trainer declares it (kWhitespacePiecePattern in src/common/pretokenize.h):
# the class spells our whitespace set, which the format's \s does not.
WHITESPACE_CLASS = (r"\t-\r \x{85}\x{A0}\x{1680}\x{180E}\x{2000}-\x{200A}\x{2028}\x{2029}"
                    r"\x{202F}\x{205F}\x{3000}")
WHITESPACE_PIECE = f"[{WHITESPACE_CLASS}]*[^{WHITESPACE_CLASS}]+|[{WHITESPACE_CLASS}]+"
WHITESPACE_RUN = f"[{WHITESPACE_CLASS}]+"

# The byte-level cut our trainer declares: runs of non-whitespace with the
# whitespace before them, then bytes mapped by a ByteLevel without a regex.
# (A bare {"type": "ByteLevel"}, without add_prefix_space, is read as the
# whitespace-run cut our first trainer wrote it for.)
BYTE_LEVEL_CUT = {
    "type": "Sequence",
    "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": WHITESPACE_PIECE}, "behavior": "Isolated",
         "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False},
    ],
}


def pre_tokenizer_json(kind):
    """"ByteLevel" stands for our byte-level cut; other names as given."""
    return BYTE_LEVEL_CUT if kind == "ByteLevel" else {"type": kind}


def bpe_tokenizer_json(vocab, merges=(), added=(), pre_tokenizer="ByteLevel", unk=None):
    model = {"type": "BPE", "dropout": None, "vocab": vocab, "merges": list(merges)}
    if unk is not None:
        model["unk_token"] = unk
    return {
        "version": "1.0",
        "added_tokens": [{"id": i, "content": c, "special": True} for c, i in added],
        "pre_tokenizer": pre_tokenizer_json(pre_tokenizer) if pre_tokenizer else None,
        "model": model,
    }


@pytest.fixture
def write_tokenizer(tmp_path):
    """Writes a tokenizer document (dict or raw text) and returns its path."""
    counter = [0]

    def write(doc, name=None):
        counter[0] += 1
        path = tmp_path / (name or f"tokenizer{counter[0]}.json")
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")
        return str(path)

    return write


def byte_alphabet():
    """The 256 printable characters that spell bytes in byte-level models."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    mapping, extra = {}, 256
    for b in range(256):
        if b in printable:
            mapping[b] = chr(b)
        else:
            mapping[b] = chr(extra)
            extra += 1
    return mapping


def byte_level_bpe_json(words, extra_tokens=()):
    """A byte-level BPE model whose merges spell each of `words` (in order),
    over the full byte alphabet so every text can be encoded."""
    alphabet = byte_alphabet()
    vocab = {alphabet[b]: b for b in range(256)}
    merges = []
    for word in words:
        symbols = [alphabet[b] for b in word.encode("utf-8")]
        while len(symbols) > 1:
            left, right = symbols[0], symbols[1]
            if left + right not in vocab:
                merges.append(f"{left} {right}")
                vocab[left + right] = len(vocab)
            symbols = [left + right] + symbols[2:]
    for token in extra_tokens:
        vocab.setdefault(token, len(vocab))
    return {"model": {"type": "BPE", "vocab": vocab, "merges": merges},
            "pre_tokenizer": BYTE_LEVEL_CUT}


def quiet_train_config(out_dir, kind, vocab_size, name=None):
    """A one-thread TrainConfig keeping every word, writing only
    out_dir/<name>.json (name defaults to the kind's), with no progress lines."""
    from quillmere_cpp import TrainConfig
    name = name or kind.name
    cfg = TrainConfig()
    cfg.trainer = kind
    cfg.vocab_size = vocab_size
    cfg.min_freq = 1
    cfg.min_pair_freq = 1
    cfg.threads = 1
    cfg.chunk_dir = str(out_dir / f"chunks_{name}")
    cfg.output_json = str(out_dir / f"{name}.json")
    cfg.write_vocab = False
    cfg.write_merges = False
    cfg.progress_interval_ms = 100000
    return cfg


def find_tokenize_program():
    """QuillmereTokenize: the one QM_TOKENIZE_BIN names, else the one beside
    the module in a build dir (the build tree holds the package), else the one
    pip put on PATH; None when there is none."""
    explicit = os.environ.get("QM_TOKENIZE_BIN")
    if explicit:
        return explicit
    import quillmere_cpp
    package = Path(quillmere_cpp.__file__).resolve().parent
    for directory in (package, package.parent):
        beside = directory / "QuillmereTokenize"
        if beside.is_file():
            return str(beside)
    return shutil.which("QuillmereTokenize")
