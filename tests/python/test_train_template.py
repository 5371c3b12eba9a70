"""Retraining a pipeline: a template's normalizer, pre-tokenizer,
post-processor, decoder and added tokens are kept; only the model is learned
anew on our corpus. The templates are built here with the `tokenizers`
library (a black box), which must then give our ids on the trained files."""
import json
from pathlib import Path

import pytest

import quillmere_cpp
from quillmere_cpp import TrainerKind
from conftest import corpus_heads, quiet_train_config

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Regex, decoders, models, normalizers, pre_tokenizers, processors, trainers  # noqa: E402

CL100K = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
          r"|\s*[\r\n]+|\s+(?!\S)|\s+")

HARD = [
    "Hello world, this is fine.",
    "I'm sure you'll see they've 'quoted' it's THEY'RE",
    "digits 1 12 123 1234 12345 3.14159",
    "newlines\n\nand\r\n tabs\tand   three spaces   end  ",
    "Größe naïve café — 日本語 ελληνικά",
    "a <|end_of_text|> b [SEP] c <|zq_marker|> [ZQM]",
]


def llama3_style(path, texts):
    tok = tokenizers.Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(CL100K), "isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    tok.train_from_iterator(texts, trainers.BpeTrainer(
        vocab_size=400, show_progress=False, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        special_tokens=["<|begin_of_text|>", "<|end_of_text|>", "<|zq_marker|>"]))
    bos = tok.token_to_id("<|begin_of_text|>")
    tok.post_processor = processors.TemplateProcessing(
        single="<|begin_of_text|> $A", pair="<|begin_of_text|> $A $B",
        special_tokens=[("<|begin_of_text|>", bos)])
    tok.save(str(path))


def bert_style(path, texts):
    tok = tokenizers.Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.decoder = decoders.WordPiece()
    tok.train_from_iterator(texts, trainers.WordPieceTrainer(
        vocab_size=300, show_progress=False,
        special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "[ZQM]"]))
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", tok.token_to_id("[CLS]")), ("[SEP]", tok.token_to_id("[SEP]"))])
    tok.save(str(path))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    out = tmp_path_factory.mktemp("template")
    docs = corpus_heads(200)
    # Added tokens, many times over: cut out before counting, never learned.
    texts = docs + ["a <|zq_marker|> and [ZQM] b " * 50] * 40
    path = out / "corpus.jsonl"
    path.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts), encoding="utf-8")
    return out, path, docs


@pytest.mark.parametrize("style, kind, vocab", [(llama3_style, TrainerKind.byte_bpe, 900),
                                                (bert_style, TrainerKind.wordpiece, 700)])
def test_retrained_pipeline_gives_the_ids_of_tokenizers(corpus, style, kind, vocab):
    out, path, docs = corpus
    template = out / f"{style.__name__}.json"
    style(template, docs[100:])  # a template learned on other text
    cfg = quiet_train_config(out, kind, vocab, style.__name__ + "_retrained")
    cfg.template = str(template)
    quillmere_cpp.train(cfg, [str(path)])

    before = json.loads(template.read_text(encoding="utf-8"))
    after = json.loads(Path(cfg.output_json).read_text(encoding="utf-8"))
    for stage in ("normalizer", "pre_tokenizer", "decoder"):
        assert after[stage] == before[stage], stage
    assert [(t["content"], t["special"]) for t in after["added_tokens"]] == \
        [(t["content"], t["special"]) for t in before["added_tokens"]]
    assert after["model"]["vocab"] != before["model"]["vocab"]
    assert len(after["model"]["vocab"]) > len(before["model"]["vocab"])

    ours = quillmere_cpp.Tokenizer(cfg.output_json)
    theirs = tokenizers.Tokenizer.from_file(cfg.output_json)
    for text in HARD + docs[:30]:
        for special in (False, True):
            assert ours.encode(text, add_special_tokens=special) == \
                theirs.encode(text, add_special_tokens=special).ids, (text[:50], special)
    # The post-processor names the renumbered ids of the same tokens.
    first = "<|begin_of_text|>" if kind == TrainerKind.byte_bpe else "[CLS]"
    assert ours.encode("hello", add_special_tokens=True)[0] == ours.token_to_id(first)
    # Added tokens are cut out before counting, never learned as words.
    specials = {t["content"] for t in before["added_tokens"]}
    marker = "marker" if kind == TrainerKind.byte_bpe else "zqm"  # of the template's own added token
    learned = [t for t in after["model"]["vocab"] if marker in t.lower() and t not in specials]
    assert learned == []


def test_byte_level_template_decodes_to_the_text(corpus):
    out, path, docs = corpus
    template = out / "byte_template.json"
    llama3_style(template, docs)
    cfg = quiet_train_config(out, TrainerKind.byte_bpe, 600, "byte_retrained")
    cfg.template = str(template)
    quillmere_cpp.train(cfg, [str(path)])
    ours = quillmere_cpp.Tokenizer(cfg.output_json)
    for text in HARD:
        assert ours.decode(ours.encode(text), clean_up_tokenization_spaces=False) == text


@pytest.mark.parametrize("style, kind, preset, message", [
    (llama3_style, TrainerKind.bpe, "whitespace",
     "the template maps bytes (ByteLevel): train it with the byte_bpe trainer"),
    (bert_style, TrainerKind.byte_bpe, "whitespace",
     "the template does not map bytes: the byte_bpe trainer needs a ByteLevel pre-tokenizer in it"),
    (bert_style, TrainerKind.wordpiece, "gpt2",
     "a template brings its own pre-tokenizer: pre_tokenizer must stay whitespace"),
])
def test_templates_that_do_not_fit_are_refused(corpus, tmp_path, capfd, style, kind, preset, message):
    out, path, docs = corpus
    template = tmp_path / "template.json"
    style(template, docs[:50])
    cfg = quiet_train_config(tmp_path, kind, 500)
    cfg.template = str(template)
    cfg.pre_tokenizer = preset
    with pytest.raises(quillmere_cpp.QuillmereError) as info:
        quillmere_cpp.train(cfg, [str(path)])
    assert str(info.value) == message

    cfg.template = str(tmp_path / "missing.json")
    cfg.pre_tokenizer = "whitespace"
    with pytest.raises(quillmere_cpp.TokenizerFileError, match="^failed to read template: "):
        quillmere_cpp.train(cfg, [str(path)])
