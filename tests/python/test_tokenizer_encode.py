import random
import threading

import pytest

import quillmere_cpp
from conftest import byte_level_bpe_json


@pytest.fixture
def byte_bpe(write_tokenizer):
    doc = byte_level_bpe_json(["Hello", " world", "##", " the", "ing"], extra_tokens=["<s>", "</s>", "<|endoftext|>"])
    return quillmere_cpp.Tokenizer(write_tokenizer(doc))


@pytest.fixture
def wordpiece(write_tokenizer):
    vocab = {"[UNK]": 0, "un": 1, "##aff": 2, "##able": 3, "hello": 4, "world": 5, "</s>": 6, "<mask>": 7}
    doc = {"pre_tokenizer": {"type": "WhitespaceSplit"},
           "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": vocab}}
    return quillmere_cpp.Tokenizer(write_tokenizer(doc))


def test_encode_with_begin_and_end_tokens(byte_bpe):
    s, e = byte_bpe.token_to_id("<s>"), byte_bpe.token_to_id("</s>")
    hello = byte_bpe.encode("Hello world")
    assert [byte_bpe.id_to_token(i) for i in hello] == ["Hello", "Ġworld"]
    assert byte_bpe.encode("Hello world", bos_token="<s>", eos_token="</s>") == [s] + hello + [e]
    assert byte_bpe.encode("") == []
    assert byte_bpe.encode("", bos_token="<s>", eos_token="</s>") == [s, e]
    # Special tokens written inside the text are plain characters.
    assert byte_bpe.token_to_id("<|endoftext|>") not in byte_bpe.encode("<|endoftext|>")


@pytest.mark.parametrize("kwargs, message", [
    ({"bos_token": "<missing>"}, "bos token not found in tokenizer: <missing> (set --bos-token / bos_token; the file has no special tokens)"),
    ({"eos_token": "<gone>"}, "eos token not found in tokenizer: <gone> (set --eos-token / eos_token; the file has no special tokens)"),
    ({"bos_token": "<x>", "eos_token": "<y>"}, "bos token not found in tokenizer: <x> (set --bos-token / bos_token; the file has no special tokens)"),
])
def test_unknown_special_tokens_raise(byte_bpe, kwargs, message):
    with pytest.raises(RuntimeError) as info:
        byte_bpe.encode("hi", **kwargs)
    assert str(info.value) == message
    with pytest.raises(RuntimeError):
        byte_bpe.encode_batch(["hi"], **kwargs)


def test_encode_batch_keeps_order_and_matches_encode(byte_bpe):
    texts = ["Hello world", "", "the thing", "Hello world"]
    batch = byte_bpe.encode_batch(texts, eos_token="</s>", reset_cache=True)
    assert batch == [byte_bpe.encode(t, eos_token="</s>") for t in texts]
    assert batch[0] == batch[3]


def test_decode(byte_bpe, wordpiece):
    assert byte_bpe.decode([]) == ""
    assert byte_bpe.decode(byte_bpe.encode("Hello world")) == "Hello world"
    assert wordpiece.decode(wordpiece.encode("unaffable")) == "unaffable"
    assert wordpiece.decode(wordpiece.encode("hello world")) == "helloworld"
    ids = [wordpiece.token_to_id(t) for t in ["</s>", "<mask>", "un"]]
    assert wordpiece.decode(ids, skip_special_tokens=True) == "<mask>un"
    assert wordpiece.decode(ids) == "</s><mask>un"
    with pytest.raises(ValueError, match="^token id out of range: 999$"):
        wordpiece.decode([999, 1])  # an id with no token is an error, not dropped
    assert wordpiece.decode_batch([[1, 2], [4]]) == ["unaff", "hello"]
    text = "  a\t\nb "
    ids = byte_bpe.encode(text)
    assert byte_bpe.decode(ids) == text  # the decoder's text, by default
    assert byte_bpe.decode(ids, clean_up_tokenization_spaces=True) == "a b"


def test_decode_of_split_character_raises_unicode_error(byte_bpe):
    ids = byte_bpe.encode("é")
    assert len(ids) == 2
    with pytest.raises(UnicodeDecodeError):
        byte_bpe.decode(ids[:1])
    with pytest.raises(UnicodeDecodeError):
        byte_bpe.decode_batch([ids, ids[:1]])


@pytest.mark.parametrize("text", [
    "## Heading\n\nSome text",
    'echo "${var##*/}" and ${x##y}',
    "#define CAT(a, b) a ## b",
    "###",
])
def test_byte_level_round_trip_keeps_hash_marks(byte_bpe, text):
    ids = byte_bpe.encode(text)
    assert byte_bpe.token_to_id("##") in ids or "##" not in text
    assert byte_bpe.decode(ids, clean_up_tokenization_spaces=False) == text


def random_unicode_text(rng):
    pools = [
        "abcdefghij ABC 0123 .,;!?'\"",
        "éàüßøñçÅ",
        "\u0301\u0308\u0327",                   # combining marks
        "日本語中文한국어",
        "\U0001F600\U0001F680\U00010348\U0001D11E",  # astral characters
        " \t\n\r\u00a0\u3000\u2003\u200b\u1680\x0b\x0c\x85",
        "\x00\x01\x7f",
    ]
    out = []
    for _ in range(rng.randrange(0, 60)):
        pool = rng.choice(pools)
        out.append("".join(rng.choice(pool) for _ in range(rng.randrange(1, 6))))
    return "".join(out)


def test_byte_level_round_trip_of_random_unicode(byte_bpe):
    rng = random.Random(2024)
    for _ in range(500):
        text = random_unicode_text(rng)
        assert byte_bpe.decode(byte_bpe.encode(text), clean_up_tokenization_spaces=False) == text


def test_cache_reset_and_load_give_same_results(byte_bpe):
    first = byte_bpe.encode("the thing is Hello")
    assert byte_bpe.encode("the thing is Hello", reset_cache=True) == first


def test_concurrent_encoding_on_one_tokenizer(byte_bpe):
    rng = random.Random(5)
    texts = [random_unicode_text(rng) for _ in range(200)]
    expected = [quillmere_cpp.Tokenizer(byte_bpe.tokenizer_path).encode(t) for t in texts]
    errors = []

    def worker(seed):
        r = random.Random(seed)
        try:
            for _ in range(300):
                i = r.randrange(len(texts))
                if r.random() < 0.1:
                    got = byte_bpe.encode_batch([texts[i]], reset_cache=r.random() < 0.5)[0]
                else:
                    got = byte_bpe.encode(texts[i])
                if got != expected[i]:
                    errors.append((seed, i))
                assert byte_bpe.decode(got, clean_up_tokenization_spaces=False) == texts[i]
        except Exception as exc:  # collected and re-raised on the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
