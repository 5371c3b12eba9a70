"""Batch encoding and decoding on several threads, and the NumPy outputs:
the ids never depend on the thread count, on the path (lists, flat arrays,
tensors) or on what the per-thread piece caches hold. Files are trained here
with `tokenizers` on a sample of the shared corpus (a GPT-2 style byte-level
BPE and a BERT style WordPiece), so the pieces are real words, and many of
them are not single vocabulary entries."""
import numpy as np
import pytest

import quillmere_cpp
from conftest import corpus_heads
from test_text_pipeline import HARD_BYTES, HARD_STRINGS

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import decoders, models, normalizers, pre_tokenizers, trainers  # noqa: E402


@pytest.fixture(scope="module")
def texts():
    docs = corpus_heads(600)
    strings = [t.decode("utf-8", "replace") if isinstance(t, bytes) else t for t in HARD_STRINGS + HARD_BYTES]
    return docs + strings


@pytest.fixture(scope="module", params=["byte_level_bpe", "wordpiece"])
def tokenizer(request, texts, tmp_path_factory):
    if request.param == "byte_level_bpe":
        theirs = tokenizers.Tokenizer(models.BPE())
        theirs.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        theirs.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=1500, special_tokens=["<|endoftext|>"],
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    else:
        theirs = tokenizers.Tokenizer(models.WordPiece(unk_token="[UNK]"))
        theirs.normalizer = normalizers.BertNormalizer(lowercase=True)
        theirs.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
        theirs.decoder = decoders.WordPiece()
        trainer = trainers.WordPieceTrainer(vocab_size=1500, special_tokens=["[UNK]", "[SEP]"])
    theirs.train_from_iterator(texts[:300], trainer)
    path = tmp_path_factory.mktemp(request.param) / "tokenizer.json"
    theirs.save(str(path))
    return quillmere_cpp.Tokenizer(str(path))


def test_batch_ids_do_not_depend_on_threads(tokenizer, texts):
    expected = [tokenizer.encode(t) for t in texts]
    for threads in (1, 2, 8, 0):
        assert tokenizer.encode_batch(texts, num_threads=threads) == expected, threads
    # A fresh tokenizer's cold caches on 8 threads, and a batch with framing.
    fresh = quillmere_cpp.Tokenizer(tokenizer.tokenizer_path)
    assert fresh.encode_batch(texts, num_threads=8) == expected
    end = tokenizer.vocab_size - 1
    framed = tokenizer.encode_batch(texts, eos_token=tokenizer.id_to_token(end), num_threads=2)
    assert framed == [ids + [end] for ids in expected]
    assert tokenizer.encode_batch([], num_threads=2) == []
    # A frame that cannot be resolved fails the whole batch on any thread count.
    for threads in (1, 2):
        with pytest.raises(RuntimeError, match="eos token not found in tokenizer: <nope>"):
            tokenizer.encode_batch(texts, eos_token="<nope>", num_threads=threads)


def test_numpy_outputs_equal_the_lists(tokenizer, texts):
    expected = [tokenizer.encode(t) for t in texts]
    ids, offsets = tokenizer.encode_batch_to_numpy(texts, num_threads=2)
    assert ids.dtype == np.uint32 and offsets.dtype == np.int64
    assert offsets.shape == (len(texts) + 1,) and offsets[0] == 0 and offsets[-1] == len(ids)
    assert [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(texts))] == expected
    single = tokenizer.encode_to_numpy(texts[0])
    assert single.dtype == np.uint32 and single.tolist() == expected[0]
    empty_ids, empty_offsets = tokenizer.encode_batch_to_numpy([])
    assert len(empty_ids) == 0 and empty_offsets.tolist() == [0]


def test_decode_batch_on_threads_equals_decode(tokenizer, texts):
    batch = [tokenizer.encode(t) for t in texts]
    expected = [tokenizer.decode(ids, clean_up_tokenization_spaces=False) for ids in batch]
    for threads in (1, 2, 8):
        assert tokenizer.decode_batch(batch, clean_up_tokenization_spaces=False,
                                      num_threads=threads) == expected
    # The first bad id in list order names the error, whatever the threads.
    bad = batch[:40] + [[tokenizer.vocab_size + 5]] + batch[40:] + [[tokenizer.vocab_size + 9]]
    with pytest.raises(ValueError, match=f"token id out of range: {tokenizer.vocab_size + 5}"):
        tokenizer.decode_batch(bad, num_threads=8)


def test_batch_texts_are_str_or_bytes(tokenizer):
    assert tokenizer.encode_batch(["hello", b"hello"], num_threads=2) == [tokenizer.encode("hello")] * 2
    with pytest.raises(TypeError):
        tokenizer.encode_batch("hello")
    with pytest.raises(TypeError):
        tokenizer.encode_batch(["hello", 3])
    with pytest.raises(UnicodeEncodeError):
        tokenizer.encode_batch(["ok", "\ud800"])


def test_inputs_to_torch_do_not_depend_on_threads(tokenizer, texts, tmp_path):
    torch = pytest.importorskip("torch")
    path = tmp_path / "docs.jsonl"
    import json
    path.write_text("".join(json.dumps({"text": t}) + "\n" for t in texts if t), encoding="utf-8")
    runs = [tokenizer.tokenize_inputs_to_torch([str(path)], num_threads=n) for n in (1, 2, 8)]
    expected = [tokenizer.encode(t) for t in texts if t]
    for run in runs:
        assert run["num_docs"] == len(expected)
        offsets = run["doc_offsets"].tolist()
        ids = run["token_ids"].tolist()
        assert [ids[offsets[i]:offsets[i + 1]] for i in range(len(expected))] == expected
        assert torch.equal(run["doc_lengths"], runs[0]["doc_lengths"])
