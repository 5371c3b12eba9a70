import json
import os
import re
import subprocess
import shutil
import sys

import pytest

import quillmere_cpp
from quillmere_cpp import TrainConfig, TrainerKind

CORPUS_LINES = [
    "the quick brown fox jumps over the lazy dog",
    "the lazy dog sleeps; the quick fox runs",
    "über café naïve — déjà vu, 日本語のテキスト",
    "## heading\n\nsome markdown text with `code` and ${var##x}",
    "def tokenize(text):\n    return text.split()\n",
] * 40


@pytest.fixture
def corpus(tmp_path):
    path = tmp_path / "corpus.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for line in CORPUS_LINES:
            f.write(json.dumps({"text": line}, ensure_ascii=False) + "\n")
    return str(path)


def small_config(tmp_path, kind, vocab_size=300):
    cfg = TrainConfig()
    cfg.trainer = kind
    cfg.vocab_size = vocab_size
    cfg.min_freq = 1
    cfg.min_pair_freq = 1
    cfg.threads = 2
    cfg.records_per_chunk = 37
    cfg.chunk_dir = str(tmp_path / f"chunks_{kind.name}")
    cfg.output_json = str(tmp_path / f"{kind.name}.json")
    cfg.output_vocab = str(tmp_path / f"{kind.name}.vocab.json")
    cfg.output_merges = str(tmp_path / f"{kind.name}.merges.txt")
    cfg.progress_interval_ms = 100000
    return cfg


def test_defaults():
    cfg = TrainConfig()
    expected = {
        "env_path": ".env", "data_glob": "", "data_list": "", "input_entries": [],
        "text_field": "text", "output_json": "tokenizer.json", "output_vocab": "vocab.json",
        "output_merges": "merges.txt", "unk_token": "", "special_tokens": ["<|endoftext|>"],
        "trainer": TrainerKind.byte_bpe, "pre_tokenizer": "whitespace", "vocab_size": 50000, "min_freq": 2, "min_pair_freq": 2,
        "chunk_files": 1, "chunk_docs": 20000, "top_k": 200000, "max_chars_per_doc": 0,
        "threads": 0, "progress_interval_ms": 1000, "max_memory_mb": 0, "pair_max_entries": 0,
        "records_per_chunk": 5000, "queue_capacity": 0, "max_token_length": 16, "unigram_em_iters": 4,
        "unigram_seed_multiplier": 4, "unigram_prune_ratio": 0.75, "wordpiece_continuing_prefix": "##",
        "prescan_records": False, "chunk_dir": "artifacts/bpe/chunks", "resume": True,
        "write_vocab": True, "write_merges": True,
    }
    for name, value in expected.items():
        assert getattr(cfg, name) == value, name
    assert [int(k) for k in (TrainerKind.byte_bpe, TrainerKind.bpe, TrainerKind.wordpiece, TrainerKind.unigram)] == [0, 1, 2, 3]


def test_properties_change_lists_in_place_and_check_types():
    cfg = TrainConfig()
    cfg.special_tokens.append("<x>")
    assert cfg.special_tokens == ["<|endoftext|>", "<x>"]
    cfg.special_tokens = ["<s>", "</s>"]
    assert cfg.special_tokens == ["<s>", "</s>"]
    with pytest.raises(TypeError):
        cfg.vocab_size = -1
    with pytest.raises(TypeError):
        cfg.trainer = 1
    cfg.trainer = TrainerKind.unigram
    assert cfg.trainer == TrainerKind.unigram


def test_failed_run_raises_with_its_reason(tmp_path, capfd):
    cfg = small_config(tmp_path, TrainerKind.byte_bpe)
    with pytest.raises(quillmere_cpp.InputError) as info:
        quillmere_cpp.train(cfg)
    assert str(info.value) == "DATA_PATH / DATA_LIST not set and no input was provided."
    assert isinstance(info.value, quillmere_cpp.QuillmereError)
    assert isinstance(info.value, RuntimeError)
    assert not os.path.exists(cfg.chunk_dir)

    cfg.data_glob = str(tmp_path / "nothing" / "*.jsonl")
    with pytest.raises(quillmere_cpp.InputError, match="^No files matched input settings.$"):
        quillmere_cpp.train(cfg)
    assert not os.path.exists(cfg.chunk_dir)
    # The reason is in the exception, not printed as well.
    assert "No files matched" not in capfd.readouterr().err


@pytest.mark.parametrize("kind, field, named", [
    (TrainerKind.byte_bpe, "output_json", "output_json (--output)"),
    (TrainerKind.bpe, "output_vocab", "output_vocab (--vocab)"),
    (TrainerKind.byte_bpe, "output_merges", "output_merges (--merges)"),
])
def test_empty_output_path_is_refused_before_counting(tmp_path, corpus, kind, field, named):
    cfg = small_config(tmp_path, kind)
    setattr(cfg, field, "")
    with pytest.raises(quillmere_cpp.QuillmereError, match=rf"^no output path: {re.escape(named)} is empty"):
        quillmere_cpp.train(cfg, [corpus])
    assert not os.path.exists(cfg.chunk_dir)


def test_empty_paths_of_files_not_written_are_fine(tmp_path, corpus):
    cfg = small_config(tmp_path, TrainerKind.byte_bpe)
    cfg.output_vocab, cfg.write_vocab = "", False
    quillmere_cpp.train(cfg, [corpus])
    # WordPiece writes no merges.txt, so its path is never used.
    cfg = small_config(tmp_path, TrainerKind.wordpiece)
    cfg.output_merges = ""
    quillmere_cpp.train(cfg, [corpus])
    assert os.path.exists(cfg.output_json)


def test_input_entries_property_is_ignored_without_inputs(tmp_path, corpus, capfd):
    cfg = small_config(tmp_path, TrainerKind.byte_bpe)
    cfg.input_entries = [corpus]
    with pytest.raises(quillmere_cpp.InputError, match="^DATA_PATH / DATA_LIST not set"):
        quillmere_cpp.train(cfg)


@pytest.mark.parametrize("memory_mb, threads, lines", [
    (64, 8, ["Threads: 8", "Local count cap/chunk: 33554", "Global count cap: 134217",
             "Pair cap entries: 108406"]),
    (4, 2, ["Threads: 2", "Local count cap/chunk: 2097", "Global count cap: 8388",
            "Pair cap entries: 100000"]),
])
def test_memory_caps_are_derived(tmp_path, corpus, capfd, memory_mb, threads, lines):
    cfg = small_config(tmp_path, TrainerKind.byte_bpe)
    cfg.max_memory_mb = memory_mb
    cfg.threads = threads
    quillmere_cpp.train(cfg, [corpus])
    err = capfd.readouterr().err
    for line in lines + ["Trainer: byte_bpe", "Files: 1", "Records/chunk: 37",
                         "Input mode: python-list", "Streaming prescan: off", "Docs: 200",
                         "Saved tokenizer: " + cfg.output_json]:
        assert line + "\n" in err, line


@pytest.mark.parametrize("kind, trainer_line", [
    (TrainerKind.byte_bpe, "  Pair maps: 16.8 MiB (67754 pairs)"),
    (TrainerKind.bpe, "  Pair maps: 16.8 MiB (67754 pairs)"),
    (TrainerKind.unigram, "  Unigram substring table: 9.3 MiB"),
    (TrainerKind.wordpiece, None),
])
def test_settings_block_lists_each_buffers_share(tmp_path, corpus, capfd, kind, trainer_line):
    cfg = small_config(tmp_path, kind)
    cfg.max_memory_mb = 40
    cfg.threads = 3
    cfg.top_k = 0
    quillmere_cpp.train(cfg, [corpus])
    err = capfd.readouterr().err
    # A quarter of the budget is text in flight, half of that the queue and
    # the rest one task for each of four workers (whatever the threads) and
    # the reader's batch; half the budget is the four workers' maps.
    for line in ["Memory budget: 40.0 MiB",
                 "  Text in flight: 10.0 MiB (task queue 5.0 MiB, tasks of at most 1.0 MiB)",
                 "  Count map/thread: 5.0 MiB (20971 words)",
                 "  Merged map: 24.0 MiB (83886 words)"]:
        assert line + "\n" in err, line
    if trainer_line:
        assert trainer_line + "\n" in err
    assert ("Pair maps" in err) == (kind in (TrainerKind.byte_bpe, TrainerKind.bpe))
    assert ("substring table" in err) == (kind == TrainerKind.unigram)


def test_no_budget_prints_no_shares(tmp_path, corpus, capfd):
    quillmere_cpp.train(small_config(tmp_path, TrainerKind.unigram), [corpus])
    assert "Memory budget" not in capfd.readouterr().err


@pytest.mark.parametrize("kind", list(TrainerKind.__members__.values()))
def test_every_kind_trains_and_round_trips(tmp_path, corpus, kind):
    cfg = small_config(tmp_path, kind)
    quillmere_cpp.train(cfg, [corpus])
    tok = quillmere_cpp.Tokenizer(cfg.output_json)
    assert 0 < tok.vocab_size <= cfg.vocab_size + 1
    for text in CORPUS_LINES[:5]:
        ids = tok.encode(text)
        assert ids
        decoded = tok.decode(ids, clean_up_tokenization_spaces=False)
        if kind == TrainerKind.byte_bpe:
            assert decoded == text
        elif kind == TrainerKind.wordpiece:
            # Words joined by a space; the decoder drops every leading "##", so
            # "#" runs are lossy there.
            if "#" not in text:
                assert decoded == " ".join(text.split())
        else:
            # Whitespace is dropped by the pre-tokenizer; every character was seen in training.
            assert "".join(decoded.split()) == "".join(text.split())


@pytest.mark.parametrize("prefix", ["@@", "+.", "##"])
def test_wordpiece_decoder_strips_the_trained_prefix(tmp_path, corpus, prefix):
    tokenizers = pytest.importorskip("tokenizers")
    cfg = small_config(tmp_path, TrainerKind.wordpiece, vocab_size=120)
    cfg.wordpiece_continuing_prefix = prefix
    quillmere_cpp.train(cfg, [corpus])
    ours = quillmere_cpp.Tokenizer(cfg.output_json)
    theirs = tokenizers.Tokenizer.from_file(cfg.output_json)
    for text in ["the quick brown fox jumps", "naïve sleeps; runs", "def tokenize(text):"]:
        ids = ours.encode(text)
        assert any(ours.id_to_token(i).startswith(prefix) for i in ids), text
        decoded = ours.decode(ids, clean_up_tokenization_spaces=False)
        assert decoded == " ".join(text.split())  # words joined by a space
        assert decoded == theirs.decode(ids, skip_special_tokens=False)


@pytest.mark.parametrize("kind", list(TrainerKind.__members__.values()))
def test_training_is_deterministic_across_thread_counts(tmp_path, corpus, kind):
    outputs = []
    for threads in (1, 2, 4):
        cfg = small_config(tmp_path / f"t{threads}", kind)
        cfg.threads = threads
        quillmere_cpp.train(cfg, [corpus])
        with open(cfg.output_json, "rb") as f:
            outputs.append(f.read())
    assert outputs[0] == outputs[1] == outputs[2]


@pytest.fixture(scope="module")
def corpus_above_task_size(tmp_path_factory):
    """40 MB of the shared corpus as JSON Lines: more than two counting tasks."""
    import lzma
    from conftest import CORPUS
    path = tmp_path_factory.mktemp("big") / "big.jsonl"
    written = 0
    with lzma.open(CORPUS, "rb") as src, open(path, "wb") as dst:
        for line in src:
            dst.write(line)
            written += len(line)
            if written >= 40_000_000:
                break
    return str(path)


@pytest.mark.parametrize("trim", [False, True], ids=["whole", "top_k_and_budget"])
def test_training_on_several_tasks_ignores_the_thread_count(tmp_path, corpus_above_task_size,
                                                           capfd, trim):
    outputs = []
    for threads in (1, 2, 3):
        cfg = small_config(tmp_path / f"t{threads}", TrainerKind.byte_bpe, vocab_size=600)
        cfg.threads = threads
        cfg.records_per_chunk = 5000
        cfg.min_freq = 2
        cfg.write_vocab = cfg.write_merges = False
        if trim:
            cfg.top_k = 30000
            cfg.max_memory_mb = 96
        quillmere_cpp.train(cfg, [corpus_above_task_size])
        with open(cfg.output_json, "rb") as f:
            outputs.append(f.read())
        chunks = [n for n in os.listdir(cfg.chunk_dir) if n.endswith(".cbk")]
        assert len(chunks) >= 3
    capfd.readouterr()
    assert outputs[0] == outputs[1] == outputs[2]


def find_program(name):
    found = shutil.which(name)
    if found:
        return found
    for root in ("build/py", "build/dev"):
        candidate = os.path.join(root, name)
        if os.path.exists(candidate):
            return candidate
    pytest.skip(f"{name} not built")


def test_command_line_program(tmp_path, corpus):
    program = find_program("QuillmereTrain")
    env = dict(os.environ)
    help_run = subprocess.run([program, "--help"], capture_output=True, text=True, cwd=tmp_path)
    assert help_run.returncode == 0 and "QuillmereTrain [options]" in help_run.stderr
    bad = subprocess.run([program, "--vocab-size"], capture_output=True, text=True, cwd=tmp_path)
    assert bad.returncode == 2
    fail = subprocess.run([program, "--data", str(tmp_path / "none*.jsonl")], capture_output=True,
                          text=True, cwd=tmp_path, env=env)
    assert fail.returncode == 1
    for kind in ["byte_bpe", "bpe", "wordpiece", "unigram"]:
        out = tmp_path / f"cli_{kind}.json"
        ok = subprocess.run([program, "--data", corpus, "--output", str(out), "--vocab-size", "300",
                             "--min-freq", "1", "--trainer", kind, "--chunk-dir", str(tmp_path / kind)],
                            capture_output=True, text=True, cwd=tmp_path, env=env)
        assert ok.returncode == 0, ok.stderr
        tok = quillmere_cpp.Tokenizer(str(out))
        assert tok.model_name == {"wordpiece": "WordPiece", "unigram": "Unigram"}.get(kind, "BPE")
        assert tok.vocab_size > 30


def test_unusable_chunk_dir_fails(tmp_path, corpus, capfd):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    cfg = small_config(tmp_path, TrainerKind.bpe)
    cfg.chunk_dir = str(blocker / "chunks")
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.train(cfg, [corpus])
    assert str(info.value) == "Failed to create chunk dir: " + cfg.chunk_dir
