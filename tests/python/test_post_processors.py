"""add_special_tokens applies the file's post-processor to a single
sequence, giving the ids of the format's home library; the Tokenizer API
additions (from_file, get_vocab, added_tokens, repr)."""
import array
import json
import sys

import pytest

import quillmere_cpp
from conftest import corpus_heads

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import AddedToken, decoders, models, pre_tokenizers, processors, trainers  # noqa: E402

HARD_STRINGS = ["", "Hello world", "  spaces  ", "日本語 👍🏽", "don't", "[CLS] inside [SEP]"]


@pytest.fixture(scope="module")
def sample():
    return corpus_heads(200)


@pytest.fixture(scope="module")
def base(sample):
    """A byte-level BPE trained on the sample, with special tokens."""
    theirs = tokenizers.Tokenizer(models.BPE())
    theirs.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    theirs.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=600, show_progress=False,
                                  special_tokens=["<s>", "</s>", "[CLS]", "[SEP]", "<|begin_of_text|>"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    theirs.train_from_iterator(sample, trainer)
    return theirs


def ids_of(theirs, name):
    return theirs.token_to_id(name)


PROCESSORS = {
    "template_bos": lambda t: processors.TemplateProcessing(
        single="<|begin_of_text|> $A", special_tokens=[("<|begin_of_text|>", ids_of(t, "<|begin_of_text|>"))]),
    "template_cls_sep": lambda t: processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", ids_of(t, "[CLS]")), ("[SEP]", ids_of(t, "[SEP]"))]),
    "template_twice": lambda t: processors.TemplateProcessing(
        single="$A [SEP] $A", special_tokens=[("[SEP]", ids_of(t, "[SEP]"))]),
    "template_multi_id": lambda t: processors.TemplateProcessing(
        single="[X] $A", special_tokens=[{"id": "[X]", "ids": [ids_of(t, "<s>"), 7, 99999],
                                          "tokens": ["<s>", "x", "y"]}]),
    "template_no_sequence": lambda t: processors.TemplateProcessing(
        single="[SEP]", special_tokens=[("[SEP]", ids_of(t, "[SEP]"))]),
    "bert": lambda t: processors.BertProcessing(("[SEP]", ids_of(t, "[SEP]")), ("[CLS]", ids_of(t, "[CLS]"))),
    "roberta": lambda t: processors.RobertaProcessing(("</s>", ids_of(t, "</s>")), ("<s>", ids_of(t, "<s>")),
                                                      trim_offsets=False, add_prefix_space=True),
    "byte_level": lambda t: processors.ByteLevel(trim_offsets=True),
    "llama3_sequence": lambda t: processors.Sequence([
        processors.ByteLevel(trim_offsets=False),
        processors.TemplateProcessing(single="<|begin_of_text|> $A",
                                      special_tokens=[("<|begin_of_text|>", ids_of(t, "<|begin_of_text|>"))])]),
    "nested_wrapping": lambda t: processors.Sequence([
        processors.BertProcessing(("[SEP]", ids_of(t, "[SEP]")), ("[CLS]", ids_of(t, "[CLS]"))),
        processors.TemplateProcessing(single="<s> $A </s>",
                                      special_tokens=[("<s>", ids_of(t, "<s>")), ("</s>", ids_of(t, "</s>"))])]),
    "empty_sequence": lambda t: processors.Sequence([]),
}


@pytest.mark.parametrize("name", sorted(PROCESSORS))
def test_add_special_tokens_equals_home_library(tmp_path, base, sample, name):
    theirs = tokenizers.Tokenizer.from_str(base.to_str())
    theirs.post_processor = PROCESSORS[name](theirs)
    path = str(tmp_path / f"{name}.json")
    theirs.save(path)
    ours = quillmere_cpp.Tokenizer(path)
    texts = sample[:80] + HARD_STRINGS
    # The home library lays out the sequence by the template even without
    # special tokens, so a template that drops or repeats it changes its ids
    # there; our default keeps the text's own ids, as before.
    plain = base if name in ("template_no_sequence", "template_twice") else theirs
    for text in texts:
        assert ours.encode(text, add_special_tokens=True) == theirs.encode(text, add_special_tokens=True).ids
        assert ours.encode(text) == plain.encode(text, add_special_tokens=False).ids
    expected = [theirs.encode(t, add_special_tokens=True).ids for t in texts]
    assert ours.encode_batch(texts, add_special_tokens=True) == expected
    # bos/eos stay outside the post-processor's tokens.
    s, e = ours.token_to_id("<s>"), ours.token_to_id("</s>")
    assert ours.encode("Hi", bos_token="<s>", eos_token="</s>", add_special_tokens=True) == (
        [s] + theirs.encode("Hi", add_special_tokens=True).ids + [e])


def test_tensor_methods_take_add_special_tokens(tmp_path, base, sample):
    torch = pytest.importorskip("torch")
    theirs = tokenizers.Tokenizer.from_str(base.to_str())
    theirs.post_processor = PROCESSORS["template_cls_sep"](theirs)
    path = str(tmp_path / "tensor.json")
    theirs.save(path)
    ours = quillmere_cpp.Tokenizer(path)
    expected = theirs.encode(sample[0], add_special_tokens=True).ids
    assert ours.encode_to_torch(sample[0], add_special_tokens=True).tolist() == expected
    batch = ours.encode_batch_to_torch(sample[:3], add_special_tokens=True)
    assert batch["lengths"].tolist() == [len(theirs.encode(t).ids) for t in sample[:3]]
    corpus = tmp_path / "docs.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in sample[:5]), encoding="utf-8")
    out = ours.tokenize_inputs_to_torch([str(corpus)], add_special_tokens=True)
    assert out["token_ids"].tolist() == [i for t in sample[:5] for i in theirs.encode(t).ids]
    assert ours.tokenize_inputs_to_torch([str(corpus)])["token_ids"].tolist() == [
        i for t in sample[:5] for i in theirs.encode(t, add_special_tokens=False).ids]
    del torch


def test_tokenize_pipeline_takes_add_special_tokens(tmp_path, base, sample):
    theirs = tokenizers.Tokenizer.from_str(base.to_str())
    theirs.post_processor = PROCESSORS["template_cls_sep"](theirs)
    path = str(tmp_path / "pipeline.json")
    theirs.save(path)
    corpus = tmp_path / "docs.jsonl"
    corpus.write_text("".join(json.dumps({"text": t}) + "\n" for t in sample[:20]), encoding="utf-8")
    for add in (False, True):
        out = tmp_path / f"out_{add}"
        args = quillmere_cpp.TokenizeArgs()
        args.tokenizer_path = path
        args.out_dir = str(out)
        args.eos_token = "</s>"
        args.add_special_tokens = add
        args.threads = 1
        args.env_file = str(tmp_path / "missing.env")
        quillmere_cpp.tokenize(args, [str(corpus)])
        meta = json.loads((out / "meta.json").read_text(encoding="utf-8"))
        got = array.array({"uint16": "H", "uint32": "I"}[meta["dtype"]])
        for shard in meta["shards"]:
            got.frombytes((out / "shards" / shard["file"]).read_bytes())
        if sys.byteorder != "little":
            got.byteswap()
        got = got.tolist()
        eos = theirs.token_to_id("</s>")
        expected = [i for t in sample[:20] for i in theirs.encode(t, add_special_tokens=add).ids + [eos]]
        assert got == expected


@pytest.mark.parametrize("processor, message", [
    ({"type": "Mystery"}, "unsupported post_processor type: Mystery"),
    ({"type": "Sequence", "processors": [{"type": "ByteLevel"}, {"type": "Odd"}]},
     "unsupported post_processor type: Odd"),
    ({"type": "BertProcessing", "sep": ["a", 0]}, "invalid post_processor BertProcessing: cls must be [token, id]"),
    ({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "Y", "type_id": 0}}], "special_tokens": {}},
     "invalid post_processor TemplateProcessing: unknown special token: Y"),
    ({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "B", "type_id": 0}}], "special_tokens": {}},
     "invalid post_processor TemplateProcessing: single uses sequence B"),
    ({"type": "TemplateProcessing", "single": "[CLS] $A", "special_tokens": {}},
     "invalid post_processor TemplateProcessing: single must be a list"),
])
def test_bad_post_processors_fail_to_load_naming_them(write_tokenizer, processor, message):
    doc = {"post_processor": processor, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}
    with pytest.raises(RuntimeError) as info:
        quillmere_cpp.Tokenizer(write_tokenizer(doc))
    assert str(info.value) == message


def test_nesting_that_repeats_the_sequence_is_bounded(write_tokenizer):
    twice = {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}}] * 2,
             "special_tokens": {}}
    doc = {"post_processor": {"type": "Sequence", "processors": [twice] * 40},
           "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}
    with pytest.raises(RuntimeError, match="^invalid post_processor Sequence: layout too large$"):
        quillmere_cpp.Tokenizer(write_tokenizer(doc))


# --- Tokenizer API additions -------------------------------------------------------------


def test_from_file_vocab_added_tokens_and_repr(tmp_path, base):
    theirs = tokenizers.Tokenizer.from_str(base.to_str())
    theirs.add_tokens([AddedToken("hello there", special=False)])
    theirs.post_processor = PROCESSORS["llama3_sequence"](theirs)
    path = str(tmp_path / "api.json")
    theirs.save(path)
    ours = quillmere_cpp.Tokenizer.from_file(path)
    assert isinstance(ours, quillmere_cpp.Tokenizer) and ours.tokenizer_path == path
    assert ours.get_vocab() == theirs.get_vocab(with_added_tokens=True)
    expected = [(t.content, i, t.special) for i, t in sorted(theirs.get_added_tokens_decoder().items())]
    assert [(t.content, t.id, t.special) for t in ours.added_tokens] == expected
    token = ours.added_tokens[0]
    with pytest.raises(AttributeError):
        token.id = 5
    assert repr(token) == f"AddedToken(content='<s>', id={token.id}, special=True)"
    assert repr(ours) == (f"Tokenizer(model=BPE, vocab_size={theirs.get_vocab_size()}, normalizer=None, "
                          "pre_tokenizer=ByteLevel, post_processor=Sequence[ByteLevel, TemplateProcessing], "
                          "decoder=ByteLevel)")
    assert repr(quillmere_cpp.Tokenizer()) == "Tokenizer(model=None, vocab_size=0)"
    with pytest.raises(RuntimeError, match="^failed to read tokenizer file: "):
        quillmere_cpp.Tokenizer.from_file(str(tmp_path / "missing.json"))
