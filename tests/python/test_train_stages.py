"""Training in two halves: count_chunks on parts of a corpus, then
train_from_chunks on their directories, against one train on the whole."""

import json
from pathlib import Path

import pytest

import quillmere_cpp
from quillmere_cpp import TrainerKind


def write_files(directory, count=4):
    directory.mkdir(parents=True, exist_ok=True)
    words = ["alpha", "beta", "gamma", "delta", "épsilon", "zeta", "eta", "theta", "iota"]
    paths = []
    for f in range(count):
        path = directory / f"part{f}.jsonl"
        lines = []
        for d in range(40 + 25 * f):
            text = " ".join(words[(d * (f + 2) + k) % len(words)] + str(k % (f + 2))
                            for k in range(3 + d % 11))
            lines.append(json.dumps({"text": text}, ensure_ascii=False))
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        paths.append(str(path))
    return paths


def config(out, kind, chunk_dir, **fields):
    cfg = quillmere_cpp.TrainConfig()
    cfg.trainer = kind
    cfg.vocab_size = 120
    cfg.min_freq = 1
    cfg.min_pair_freq = 1
    cfg.threads = 2
    cfg.records_per_chunk = 7  # many chunks per file
    cfg.chunk_dir = str(chunk_dir)
    cfg.output_json = str(out / "tokenizer.json")
    cfg.output_vocab = str(out / "vocab.json")
    cfg.output_merges = str(out / "merges.txt")
    cfg.progress_interval_ms = 100000
    for key, value in fields.items():
        setattr(cfg, key, value)
    return cfg


def outputs(out):
    return {p.name: p.read_bytes() for p in sorted(Path(out).iterdir()) if p.is_file()}


# top_k 6 trims every chunk, so the counts depend on how tasks were cut; the
# parts are cut as the whole run cuts them, so they still agree.
@pytest.mark.parametrize("kind", list(TrainerKind.__members__.values()))
@pytest.mark.parametrize("top_k", [0, 6])
def test_parts_train_to_the_whole_runs_files(tmp_path, kind, top_k):
    files = write_files(tmp_path / "corpus")
    whole = tmp_path / "whole"
    whole.mkdir()
    quillmere_cpp.train(config(whole, kind, tmp_path / "chunks_whole", top_k=top_k), files)

    parts = tmp_path / "parts"
    parts.mkdir()
    cfg = config(parts, kind, tmp_path / "unused", top_k=top_k)
    dirs = []
    for i, chunk in enumerate([files[:1], files[1:3], files[3:]]):
        dirs.append(str(tmp_path / f"chunks_{i}"))
        summary = quillmere_cpp.count_chunks(cfg, chunk, dirs[-1])
        assert summary["chunks"] > 0 and summary["reused"] is False
    quillmere_cpp.train_from_chunks(cfg, dirs)
    assert outputs(parts) == outputs(whole)
    assert not (tmp_path / "unused").exists()


def test_counting_again_reuses_a_finished_directory(tmp_path):
    files = write_files(tmp_path / "corpus", count=2)
    cfg = config(tmp_path, TrainerKind.bpe, tmp_path / "unused")
    chunk_dir = str(tmp_path / "chunks")
    first = quillmere_cpp.count_chunks(cfg, files, chunk_dir)
    again = quillmere_cpp.count_chunks(cfg, files, chunk_dir)
    assert again == dict(first, reused=True)
    # Other settings count afresh.
    cfg.records_per_chunk = 1000
    other = quillmere_cpp.count_chunks(cfg, files, chunk_dir)
    assert other["reused"] is False and other["chunks"] < first["chunks"]
    assert other["docs"] == first["docs"]
    cfg.resume = False
    assert quillmere_cpp.count_chunks(cfg, files, chunk_dir)["reused"] is False


def test_unfinished_directory_is_refused(tmp_path):
    files = write_files(tmp_path / "corpus", count=1)
    cfg = config(tmp_path, TrainerKind.bpe, tmp_path / "unused")
    done = str(tmp_path / "done")
    quillmere_cpp.count_chunks(cfg, files, done)
    missing = tmp_path / "missing"
    missing.mkdir()
    with pytest.raises(RuntimeError) as info:
        quillmere_cpp.train_from_chunks(cfg, [done, str(missing)])
    assert str(info.value) == f"count chunks are not complete in: {missing}"
    with pytest.raises(quillmere_cpp.InputError, match="^DATA_PATH / DATA_LIST not set"):
        quillmere_cpp.count_chunks(cfg, [], str(tmp_path / "c"))  # no entries, no glob
