"""A resumed training run reuses count chunks of every format version.

Chunks are written with 64-bit counts ("CBK3"); chunks left by earlier
releases ("CBK2", "CBK1", 32-bit counts) are read as they are, their counts
widened, so resuming over them trains the same tokenizer.
"""
import glob
import json
import os
import struct
import zlib

import pytest

import quillmere_cpp
from quillmere_cpp import TrainConfig, TrainerKind

LINES = ["the quick brown fox jumps over the lazy dog", "der schnelle braune Fuchs", "日本語のテキスト"] * 30


def read_v3(data):
    magic, version, docs, entries, raw_bytes, compressed_bytes = struct.unpack_from("<4sIQQQQ", data)
    assert (magic, version) == (b"CBK3", 3)
    raw = zlib.decompress(data[40:])
    assert len(raw) == raw_bytes and len(data) == 40 + compressed_bytes
    out, pos = [], 0
    for _ in range(entries):
        (length,) = struct.unpack_from("<I", raw, pos)
        word = raw[pos + 4:pos + 4 + length]
        (count,) = struct.unpack_from("<Q", raw, pos + 4 + length)
        out.append((word, count))
        pos += 12 + length
    assert pos == len(raw)
    return docs, out


def old_chunk(version, docs, entries):
    raw = b"".join(struct.pack("<I", len(w)) + w + struct.pack("<I", c) for w, c in entries)
    if version == 1:
        return b"CBK1" + struct.pack("<IQQ", 1, docs, len(entries)) + raw
    packed = zlib.compress(raw, 1)
    return b"CBK2" + struct.pack("<IQQQQ", 2, docs, len(entries), len(raw), len(packed)) + packed


@pytest.mark.parametrize("version", [1, 2])
def test_resume_over_old_chunks_trains_the_same_tokenizer(tmp_path, capfd, version):
    corpus = tmp_path / "corpus.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}, ensure_ascii=False) + "\n" for t in LINES),
                      encoding="utf-8")
    cfg = TrainConfig()
    cfg.trainer = TrainerKind.byte_bpe
    cfg.vocab_size = 300
    cfg.min_freq = 1
    cfg.threads = 1
    cfg.records_per_chunk = 20
    cfg.max_chars_per_doc = 1000  # so the cut summary, which names reused chunks, is printed
    cfg.data_glob = str(corpus)
    cfg.chunk_dir = str(tmp_path / "chunks")
    cfg.output_json = str(tmp_path / "tokenizer.json")
    cfg.output_vocab = str(tmp_path / "vocab.json")
    cfg.output_merges = str(tmp_path / "merges.txt")
    cfg.progress_interval_ms = 100000
    quillmere_cpp.train(cfg)
    with open(cfg.output_json, "rb") as f:
        first = f.read()
    chunks = sorted(glob.glob(os.path.join(cfg.chunk_dir, "chunk_*.cbk")))
    assert len(chunks) == 5
    for path in chunks:
        with open(path, "rb") as f:
            docs, entries = read_v3(f.read())
        with open(path, "wb") as f:
            f.write(old_chunk(version, docs, entries))
    os.remove(cfg.output_json)
    capfd.readouterr()

    quillmere_cpp.train(cfg)
    assert "(not counting 5 reused chunks)" in capfd.readouterr().err
    with open(cfg.output_json, "rb") as f:
        assert f.read() == first
