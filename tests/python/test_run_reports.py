"""Runs return what they did and raise with the reason they failed."""
import json
import sys

import pytest

import quillmere_cpp
from quillmere_cpp import TrainerKind
from conftest import corpus_heads, quiet_train_config


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    out = tmp_path_factory.mktemp("reports")
    corpus = out / "corpus.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in corpus_heads(120)),
                      encoding="utf-8")
    cfg = quiet_train_config(out, TrainerKind.byte_bpe, 400)
    cfg.write_vocab = True
    cfg.output_vocab = str(out / "vocab.json")
    report = quillmere_cpp.train(cfg, [str(corpus)])
    return out, corpus, cfg, report


def test_train_returns_its_report(trained):
    out, corpus, cfg, report = trained
    assert report["docs"] == 120
    assert report["vocab_size"] == quillmere_cpp.Tokenizer(cfg.output_json).vocab_size == 400
    assert report["output_json"] == cfg.output_json
    assert report["output_vocab"] == cfg.output_vocab
    assert report["output_merges"] is None  # not written
    assert report["unique_words"] > 1000 and report["chunks"] >= 1
    assert set(report["seconds"]) == {"count", "merge", "train"}
    assert all(v >= 0 for v in report["seconds"].values())


def test_tokenize_report_equals_meta_json(trained, tmp_path):
    out, corpus, cfg, _ = trained
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = cfg.output_json
    args.out_dir = str(tmp_path / "tokens")
    args.env_file = str(tmp_path / "no.env")
    args.max_tokens_per_shard = 20_000
    report = quillmere_cpp.tokenize(args, [str(corpus)])
    meta = json.loads((tmp_path / "tokens" / "meta.json").read_text(encoding="utf-8"))
    shared = ["num_docs", "num_skipped", "num_truncated_docs", "num_truncated_code_points",
              "num_bad_records", "total_tokens", "dtype"]
    assert {k: report[k] for k in shared} == {k: meta[k] for k in shared}
    assert report["num_shards"] == len(meta["shards"]) > 1
    assert report["meta_path"] == str(tmp_path / "tokens" / "meta.json")
    assert report["reused_files"] == 0 and report["num_input_files"] == 1
    again = quillmere_cpp.tokenize(args, [str(corpus)])
    assert again["reused_files"] == 1 and again["total_tokens"] == report["total_tokens"]


@pytest.mark.parametrize("case", ["missing tokenizer", "missing input", "record over the limit"])
def test_the_reason_reaches_the_exception(trained, tmp_path, capfd, case):
    out, corpus, cfg, _ = trained
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = cfg.output_json
    args.out_dir = str(tmp_path / "tokens")
    args.env_file = str(tmp_path / "no.env")
    inputs = [str(corpus)]
    if case == "missing tokenizer":
        args.tokenizer_path = str(tmp_path / "nope.json")
        error, message = quillmere_cpp.TokenizerFileError, "failed to read tokenizer file: " + args.tokenizer_path
    elif case == "missing input":
        inputs = [str(tmp_path / "absent.jsonl")]
        error, message = quillmere_cpp.InputError, "input does not exist: " + inputs[0]
    else:
        big = tmp_path / "big.jsonl"
        big.write_text(json.dumps({"text": "x" * (2 << 20)}) + "\n")
        args.max_record_mb = 1
        inputs = [str(big)]
        error, message = quillmere_cpp.LimitError, (
            f"record at line 1 exceeds the record limit of 1 MiB (max_record_mb): {big}")
    capfd.readouterr()
    with pytest.raises(error) as info:
        quillmere_cpp.tokenize(args, inputs)
    assert str(info.value) == message
    assert message not in capfd.readouterr().err


SPACING = ["Hello   world", "a , b", "a . b ! c ?", " leading", "trailing  ", "tabs\t\tand\nnewlines\n\n",
           "it 's", "don ' t", "( a )", "x  ,  y", "  ", ""]


def test_decode_gives_the_text_back_by_default(trained, tmp_path):
    tokenizers = pytest.importorskip("tokenizers")
    from tokenizers import Regex, decoders, models, pre_tokenizers, trainers
    out, corpus, cfg, _ = trained
    texts = corpus_heads(60)
    cl100k = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
              r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
    files = {"ours": cfg.output_json}
    for name, pre in [("gpt2", pre_tokenizers.ByteLevel(add_prefix_space=False)),
                      ("llama3", pre_tokenizers.Sequence([
                          pre_tokenizers.Split(Regex(cl100k), "isolated"),
                          pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)]))]:
        hf = tokenizers.Tokenizer(models.BPE())
        hf.pre_tokenizer = pre
        hf.decoder = decoders.ByteLevel()
        hf.train_from_iterator(texts, trainers.BpeTrainer(
            vocab_size=500, show_progress=False, initial_alphabet=pre_tokenizers.ByteLevel.alphabet()))
        files[name] = str(tmp_path / f"{name}.json")
        hf.save(files[name])
    for name, path in files.items():
        tok = quillmere_cpp.Tokenizer(path)
        theirs = tokenizers.Tokenizer.from_file(path)
        for text in SPACING:
            ids = tok.encode(text)
            assert tok.decode(ids) == text == theirs.decode(ids), (name, text)
            assert tok.decode_batch([ids]) == [text]
        # The cleanup stays one argument away.
        assert tok.decode(tok.encode("Hello   world"), clean_up_tokenization_spaces=True) == "Hello world"


def test_an_end_id_above_65535_gets_uint32_shards(tmp_path):
    from conftest import byte_level_bpe_json
    doc = byte_level_bpe_json(["the", " fox"])
    doc["added_tokens"] = [{"id": 70000, "content": "<|eot|>", "single_word": False, "lstrip": False,
                            "rstrip": False, "normalized": False, "special": True}]
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    corpus = tmp_path / "c.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in ["the fox", "a fox"]))
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = str(path)
    args.out_dir = str(tmp_path / "out")
    args.env_file = str(tmp_path / "no.env")
    args.eos_token = "<|eot|>"
    report = quillmere_cpp.tokenize(args, [str(corpus)])
    assert report["dtype"] == "uint32"
    tok = quillmere_cpp.Tokenizer(str(path))
    from quillmere_cpp.data import TokenShards
    shards = TokenShards(str(tmp_path / "out"))
    expected = tok.encode("the fox") + [70000] + tok.encode("a fox") + [70000]
    assert [int(i) for i in shards[0:len(shards)]] == expected


def test_a_missing_end_token_names_the_option_and_the_files_specials(tmp_path):
    from conftest import byte_level_bpe_json
    doc = byte_level_bpe_json(["the"])
    base = len(doc["model"]["vocab"])
    doc["added_tokens"] = [
        {"id": base + i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": special}
        for i, (c, special) in enumerate([("<|begin_of_text|>", True), ("<plain>", False),
                                          ("<|end_of_text|>", True)])]
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    corpus = tmp_path / "c.jsonl"
    corpus.write_text(json.dumps({"text": "the"}) + "\n")
    args = quillmere_cpp.TokenizeArgs()
    args.tokenizer_path = str(path)
    args.out_dir = str(tmp_path / "out")
    args.env_file = str(tmp_path / "no.env")
    with pytest.raises(quillmere_cpp.TokenizerFileError) as info:
        quillmere_cpp.tokenize(args, [str(corpus)])
    assert str(info.value) == (
        "eos token not found in tokenizer: <|endoftext|> (set --eos-token / eos_token; "
        "the file's special tokens: <|begin_of_text|>, <|end_of_text|>)")
    args.eos_token = "<|end_of_text|>"
    assert quillmere_cpp.tokenize(args, [str(corpus)])["num_docs"] == 1


def test_plain_text_inputs(trained, tmp_path):
    import gzip
    out, corpus, cfg, _ = trained
    tok = quillmere_cpp.Tokenizer(cfg.output_json)
    docs = ["first doc\nwith two lines", "second one", "third\n\nwith a blank line"]
    (tmp_path / "whole.txt").write_text(docs[0], encoding="utf-8")
    (tmp_path / "joined.txt.gz").write_bytes(gzip.compress("\n---\n".join(docs).encode()))
    args = quillmere_cpp.TokenizeArgs(tokenizer_path=cfg.output_json, out_dir=str(tmp_path / "a"),
                                      env_file=str(tmp_path / "no.env"), eos_token="")
    args.add_eos = False
    report = quillmere_cpp.tokenize(args, [str(tmp_path / "whole.txt")])
    assert report["num_docs"] == 1 and report["total_tokens"] == len(tok.encode(docs[0]))
    args.out_dir = str(tmp_path / "b")
    args.text_separator = "\n---\n"
    report = quillmere_cpp.tokenize(args, [str(tmp_path / "joined.txt.gz")])
    assert report["num_docs"] == 3
    assert report["total_tokens"] == sum(len(tok.encode(d)) for d in docs)
    # Training reads them the same way.
    train_cfg = quiet_train_config(tmp_path, TrainerKind.bpe, 60)
    train_cfg.text_separator = "\n---\n"
    assert quillmere_cpp.train(train_cfg, [str(tmp_path / "joined.txt.gz")])["docs"] == 3


def test_lines_that_are_not_json_objects_are_counted_and_named(trained, tmp_path):
    out, corpus, cfg, _ = trained
    good = [json.dumps({"text": t}) for t in corpus_heads(6)]
    lines = [good[0], "oops, plain text", good[1], '{"text": "torn', good[2], '{"id": 3}',
             good[3], "", good[4], "[1, 2]", good[5], "still not json"]
    data = tmp_path / "mixed.jsonl"
    data.write_text("\n".join(lines) + "\n", encoding="utf-8")
    args = quillmere_cpp.TokenizeArgs(tokenizer_path=cfg.output_json, out_dir=str(tmp_path / "t"),
                                      env_file=str(tmp_path / "no.env"))
    log = []
    report = quillmere_cpp.tokenize(args, [str(data)], progress=log.append)
    meta = json.loads((tmp_path / "t" / "meta.json").read_text(encoding="utf-8"))
    assert report["num_docs"] == meta["num_docs"] == 6  # the object without "text" is no damage
    assert report["num_bad_records"] == meta["num_bad_records"] == 4
    text = "".join(log)
    assert (f"warning: skipped 4 lines that are not JSON objects (first at lines 2, 4, 10): "
            f"{data}\n") in text
    assert " bad_records=4\n" in text
    # A resumed run reuses the file and keeps its count without naming it again.
    log.clear()
    again = quillmere_cpp.tokenize(args, [str(data)], progress=log.append)
    assert again["reused_files"] == 1 and again["num_bad_records"] == 4
    assert "warning: skipped" not in "".join(log)
    # Training names them too.
    log.clear()
    quillmere_cpp.train(quiet_train_config(tmp_path, TrainerKind.bpe, 60), [str(data)],
                        progress=log.append)
    assert "warning: skipped 4 lines that are not JSON objects" in "".join(log)


def test_output_goes_through_sys_stderr_or_a_callable(trained, tmp_path, capfd, monkeypatch):
    import contextlib
    import io
    out, corpus, cfg, _ = trained
    args = quillmere_cpp.TokenizeArgs(tokenizer_path=cfg.output_json, env_file=str(tmp_path / "x.env"))
    captured = io.StringIO()
    capfd.readouterr()
    with contextlib.redirect_stderr(captured):
        args.out_dir = str(tmp_path / "a")
        quillmere_cpp.tokenize(args, [str(corpus)])
    text = captured.getvalue()
    assert "Files: 1\n" in text and "done. docs=120" in text
    assert capfd.readouterr().err == ""  # nothing reached file descriptor 2 directly

    pieces = []
    train_cfg = quiet_train_config(tmp_path, TrainerKind.bpe, 80)
    train_cfg.progress_interval_ms = 0
    quillmere_cpp.train(train_cfg, [str(corpus)], progress=pieces.append)
    joined = "".join(pieces)
    assert "Trainer: bpe\n" in joined and "Saved tokenizer: " in joined
    assert any(p.startswith("\r[processing]") for p in pieces)

    args.out_dir = str(tmp_path / "b")
    quillmere_cpp.tokenize(args, [str(corpus)], verbose=False)
    quillmere_cpp.train(train_cfg, [str(corpus)], verbose=False)
    assert capfd.readouterr().err == ""

    def broken(text):
        raise ValueError("no thanks")

    args.out_dir = str(tmp_path / "c")
    raised = []
    monkeypatch.setattr(sys, "unraisablehook", raised.append)
    assert quillmere_cpp.tokenize(args, [str(corpus)], progress=broken)["num_docs"] == 120
    assert len(raised) == 1 and isinstance(raised[0].exc_value, ValueError)  # reported once


@pytest.mark.parametrize("field, value, message", [
    ("max_docs", 5, "max_docs is not supported: it must be 0 (every document is written)"),
    ("out_dir", "", "out_dir must not be empty"),
])
def test_options_that_would_do_nothing_are_refused(trained, tmp_path, field, value, message):
    out, corpus, cfg, _ = trained
    args = quillmere_cpp.TokenizeArgs(tokenizer_path=cfg.output_json, out_dir=str(tmp_path / "o"),
                                      env_file=str(tmp_path / "no.env"))
    setattr(args, field, value)
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.tokenize(args, [str(corpus)], verbose=False)
    assert str(info.value) == message


@pytest.mark.parametrize("kind, vocab_size, says", [
    (TrainerKind.byte_bpe, 10, "warning: vocab_size 10 is below what the tokenizer needs"),
    (TrainerKind.wordpiece, 10, "warning: vocab_size 10 is below what the tokenizer needs"),
    (TrainerKind.bpe, 50_000, "note: the vocabulary holds {got} entries, fewer than vocab_size 50000"),
])
def test_a_vocabulary_of_another_size_is_explained(tmp_path, kind, vocab_size, says):
    corpus = tmp_path / "small.jsonl"
    corpus.write_text("".join(json.dumps({"text": f"tiny corpus line {i % 7}"}) + "\n"
                              for i in range(50)), encoding="utf-8")
    cfg = quiet_train_config(tmp_path, kind, vocab_size)
    log = []
    report = quillmere_cpp.train(cfg, [str(corpus)], progress=log.append)
    got = report["vocab_size"]
    assert got != vocab_size
    assert says.format(got=got) in "".join(log)
    if got > vocab_size:
        assert f"the vocabulary holds {got} entries, none learned beyond them" in "".join(log)
