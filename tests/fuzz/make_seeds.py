#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/.

Seeds are small well-formed inputs (and a few typical damaged ones) that
start each target off in the interesting parts of its format. The output is
deterministic except for the three documents trained by the tokenizers
library (its choice among equal counts varies from run to run); the files
are committed, so this only needs running again when a seed is added or
changed. Inputs that once made a target fail go to
tests/fuzz/regressions/<target>/ by hand and are never regenerated.

Needs pyarrow (Parquet files and Snappy blocks) and tokenizers (one real
tokenizer.json per model kind); both are installed by scripts/setup.sh.
"""

import base64
import gzip
import io
import json
import lzma
import os
import shutil
import struct
import sys
import zlib

import pyarrow as pa
import pyarrow.parquet as pq

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

SAMPLE_LINES = [
    {"text": "Hello world"},
    {"id": 2, "text": "caf\u00e9 \U0001F600 na\u00efve", "lang": "fr"},
    {"meta": {"text": "nested"}, "text": "top level"},
    {"text": ""},
    {"text": 5},
    {"other": "no field"},
]


def jsonl(records):
    return "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records).encode()


def write(target, name, data):
    # The encoder target starts from the same documents as the reader's.
    if target == "tokenizer_json":
        write("tokenizer_encoder", name, data)
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- JSON text

def json_field_seeds():
    lines = [
        b'{"text": "hello"}',
        b'{"text":"hello"}',
        b'  {"id":1,"meta":{"text":"nested"},"text":"top"}  ',
        b'{"text":"caf\\u00e9 \\ud83d\\ude00 \\ud83dx \\q \\/ \\n\\t\\"\\\\"}',
        b'[{"a":1},{"text":"in an array"}]',
        b'{"text":5,"text":"later"}',
        b'{"x":[1,"]",{"y":"}"}],"text" : "after array"}',
        b'{"text":"unterminated',
        b'{"text":"raw\ttab \xc3\xa9 \xff"}',
        b'{"t\\u0065xt":"escaped key"}',
        b'{"a":true,"b":null,"c":-1.5e+3,"d":{"e":[[],{}]},"text":""}',
        b'"a string", "text": "after a string"',
        b'{"te\\"xt":"quote in key","text":"x"}',
    ]
    for i, line in enumerate(lines):
        write("json_field", "line_%02d" % i, line)


def json_document_seeds():
    docs = {
        "array_split": b'[\n  {\n    "text":\n      "first"\n  },\n  {"id": 2,\n   "text":\n   "second"},\n]\n',
        "object": b'{\n "meta": {"text": "inner"},\n "text":\n "only"\n}\n',
        "mixed_array": b'[1, "s", [{"text": "deep"}], {"text": "a", "text": "b"}, null, {}]',
        "blank": b"  \n\t ",
        "number": b"42",
        "escapes": b'[{"text":\n"\\u00e9\\ud83d\\ude00\\n"}]',
        "unclosed": b'[{"text":\n"x"}',
        "trailing": b'{"text":\n"x"} trailing bytes',
    }
    for name, data in docs.items():
        write("json_document", name, data)


# ----------------------------------------------------------- tokenizer.json

def tokenizer_doc(model, pre_tokenizer, added=()):
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for c, i in added
        ],
        "normalizer": None,
        "pre_tokenizer": pre_tokenizer,
        "post_processor": None,
        "decoder": None,
        "model": model,
    }


def byte_level(text):
    # The GPT-2 byte alphabet: printable bytes stand for themselves, the
    # others are shifted up past U+0100.
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, n = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return "".join(table[b] for b in text.encode())


def tokenizer_json_seeds():
    words = ["H", "i", " ", "w", "\u00f6", "r", "l", "d", "1", "2", "a", "b", "!"]
    bl = [byte_level(w) for w in words]
    vocab = {t: i for i, t in enumerate(dict.fromkeys(bl + [byte_level(" w"), byte_level("ab")]))}
    docs = {
        "bpe_byte_level": tokenizer_doc(
            {"type": "BPE", "dropout": None, "unk_token": "", "fuse_unk": False,
             "byte_fallback": False, "vocab": vocab,
             "merges": [byte_level(" ") + " w", "a b", "c"]},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True},
            added=[("<s>", len(vocab))]),
        "bpe_whitespace": tokenizer_doc(
            {"type": "BPE", "unk_token": "[UNK]",
             "vocab": {"[UNK]": 0, "a": 1, "b": 2, "ab": 3, "c": 4, "abc": 5},
             "merges": [["a", "b"], ["ab", "c"], ["", "x"]]},
            {"type": "Whitespace"}),
        "wordpiece": tokenizer_doc(
            {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100,
             "vocab": {"[UNK]": 0, "[CLS]": 1, "h": 2, "##i": 3, "w": 4, "##\u00f6": 5,
                       "##rld": 6, "1": 7, "##2": 8, "!": 9}},
            {"type": "WhitespaceSplit"}),
        "unigram": tokenizer_doc(
            {"type": "Unigram", "unk_id": 0, "byte_fallback": False,
             "vocab": [["<unk>", 0.0], ["\u2581", -1.5], ["\u2581H", -2.0], ["i", -2.5],
                       ["", -1.0], ["w\u00f6", -3.25], ["rld", -3.0], ["1", -4e0],
                       ["2", -4.5, "extra"], ["!", -5]]},
            {"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}]}),
    }
    docs.update(model_option_docs())
    for name, doc in docs.items():
        write("tokenizer_json", name, json.dumps(doc, ensure_ascii=False, indent=1).encode())
    # Hand-written forms that json.dumps never produces.
    write("tokenizer_json", "lexical", (
        b'{ "model" : {"type":"BPE","vocab":{"\\u0061":0,"\\ud83d\\ude00":1,"\\ud800":2,'
        b'"b\\q":3,},"merges":["a \\ud83d\\ude00",],"dropout":-1.5E+2,"x":[true,false,null,'
        b'{"y":[]}],},"added_tokens":[{"id":4,"content":"<\\/s>"},7,],\n"pre_tokenizer":null}'
        b' trailing'))
    write("tokenizer_json", "null_unk", b'{"model":{"type":"BPE","unk_token":null,"vocab":{"a":0}}}')
    write("tokenizer_json", "added_only", b'{"model":{"vocab":{}},"added_tokens":[{"content":"x","id":0}]}')
    tokenizers_seeds()


def model_option_docs():
    # Byte fallback, continuation prefix and end-of-word suffix, WordLevel.
    byte_tokens = ["<0x%02X>" % b for b in (0x23, 0x3C, 0x2F, 0x77, 0x3E, 0xC3, 0xB6, 0xF0, 0x9F, 0x98, 0x80)]
    bpe_vocab = ["[UNK]", "H", "##i", "w", "##\u00f6", "##r", "##l", "##d</w>", "##rl", "Hi", "a", "##b</w>"]
    return {
        "bpe_byte_fallback": tokenizer_doc(
            {"type": "BPE", "dropout": 0.0, "unk_token": "[UNK]", "fuse_unk": True, "byte_fallback": True,
             "continuing_subword_prefix": "##", "end_of_word_suffix": "</w>", "ignore_merges": False,
             "vocab": {t: i for i, t in enumerate(bpe_vocab + byte_tokens)},
             "merges": [["H", "##i"], ["##r", "##l"], ["<0xF0>", "<0x9F>"]]},
            {"type": "WhitespaceSplit"}),
        "unigram_byte_fallback": tokenizer_doc(
            {"type": "Unigram", "unk_id": 0, "byte_fallback": True,
             "vocab": [["<unk>", 0.0]] + [[t, 0.0] for t in byte_tokens] +
                      [["\u2581H", -2.0000000000000004], ["i", -2.5132741228718345], ["w", -7.2136046445700615],
                       ["rld", -1e-30], ["1", -12345678901234567890123]]},
            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}),
        "wordlevel": tokenizer_doc(
            {"type": "WordLevel", "unk_token": "[UNK]",
             "vocab": {"[UNK]": 0, "Hi": 1, "w\u00f6rld": 2, "12ab": 3, "!": 4}},
            {"type": "Whitespace"}),
    }


def tokenizers_seeds():
    # Real documents as the tokenizers library writes them, one per kind.
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers

    text = ["hello world hello there", "wide words weird worlds", "abc abd abe"]
    quiet = dict(show_progress=False)
    kinds = {
        "tokenizers_bpe": (
            models.BPE(unk_token="[UNK]"),
            trainers.BpeTrainer(vocab_size=40, special_tokens=["[UNK]"], **quiet)),
        "tokenizers_wordpiece": (
            models.WordPiece(unk_token="[UNK]"),
            trainers.WordPieceTrainer(vocab_size=40, special_tokens=["[UNK]"], **quiet)),
        "tokenizers_unigram": (
            models.Unigram(),
            trainers.UnigramTrainer(vocab_size=30, special_tokens=["<unk>"], unk_token="<unk>",
                                    **quiet)),
    }
    for name, (model, trainer) in kinds.items():
        tok = Tokenizer(model)
        tok.pre_tokenizer = pre_tokenizers.Whitespace()
        tok.train_from_iterator(text, trainer)
        write("tokenizer_json", name, tok.to_str().encode())


# ----------------------------------------------------------- gzip and xz

def compressed_payloads():
    lines = jsonl(SAMPLE_LINES)
    return {
        "lines": lines,
        "crlf": lines.replace(b"\n", b"\r\n"),
        "document": b'[\n{"text":\n"spans lines"},\n{"text":\n"again"}\n]\n',
        "no_final_newline": b'{"text":"a"}\n{"text":"b"}',
    }


def gz_records_seeds():
    for name, payload in compressed_payloads().items():
        write("gz_records", name, gzip.compress(payload, mtime=0))
    one = gzip.compress(b'{"text":"one"}\n', mtime=0)
    two = gzip.compress(b'{"text":"two"}\n', mtime=0)
    write("gz_records", "two_members", one + two)
    write("gz_records", "truncated", one[:-6])
    write("gz_records", "not_gzip", b'{"text":"plain"}\n')


def xz_records_seeds():
    for name, payload in compressed_payloads().items():
        # Preset 0 announces a 256 KiB dictionary instead of 8 MiB, which the
        # decoder would allocate for every run.
        write("xz_records", name, lzma.compress(payload, format=lzma.FORMAT_XZ, preset=0))
    write("xz_records", "preset_6", lzma.compress(b'{"text":"six"}\n', format=lzma.FORMAT_XZ))
    one = lzma.compress(b'{"text":"one"}\n', format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                        preset=0)
    two = lzma.compress(b'{"text":"two"}\n', format=lzma.FORMAT_XZ, check=lzma.CHECK_NONE,
                        preset=0)
    write("xz_records", "two_streams_padded", one + b"\0" * 4 + two)
    write("xz_records", "truncated", one[:-10])


# ----------------------------------------------------------------- Parquet

def parquet_bytes(table, **options):
    buf = io.BytesIO()
    options.setdefault("write_statistics", False)
    pq.write_table(table, buf, **options)
    return buf.getvalue()


def parquet_seeds():
    texts = pa.array(["alpha", None, "", "beta \u00e9", "alpha", "gamma"], pa.string())
    table = pa.table({"id": pa.array(range(6), pa.int64()), "text": texts})
    variants = {
        "plain_none": dict(compression="none", use_dictionary=False),
        "dict_snappy": dict(compression="snappy", use_dictionary=True),
        "gzip_v2": dict(compression="gzip", data_page_version="2.0", use_dictionary=False),
        "dict_v2_none": dict(compression="none", data_page_version="2.0"),
        "row_groups": dict(compression="snappy", row_group_size=2),
    }
    for name, options in variants.items():
        write("parquet", name, parquet_bytes(table, **options))

    required = pa.schema([pa.field("text", pa.string(), nullable=False)])
    write("parquet", "required", parquet_bytes(
        pa.table({"text": ["x", "y"]}, schema=required), compression="none"))
    nested = pa.table({
        "meta": pa.array([{"text": "inner", "n": 1}, None], pa.struct([("text", pa.string()), ("n", pa.int32())])),
        "text": pa.array(["outer", "two"]),
    })
    write("parquet", "nested", parquet_bytes(nested, compression="none"))
    write("parquet", "list_field", parquet_bytes(
        pa.table({"text": pa.array([["a", "b"], []], pa.list_(pa.string()))}), compression="none"))
    write("parquet", "int_field", parquet_bytes(
        pa.table({"text": pa.array([1, 2], pa.int64())}), compression="none"))
    write("parquet", "no_rows", parquet_bytes(
        pa.table({"text": pa.array([], pa.string())}), compression="none"))


# ------------------------------------------------------------------ Snappy

def snappy_seeds():
    codec = pa.Codec("snappy")
    for name, data in {
        "text": b"hello hello hello hello, snappy world",
        "repeats": b"ab" * 300,
        "empty": b"",
        "long_literal": bytes(range(256)) * 2,
    }.items():
        write("snappy", name, codec.compress(data, asbytes=True))

    def varint(n):
        out = bytearray()
        while n >= 0x80:
            out.append((n & 0x7F) | 0x80)
            n >>= 7
        out.append(n)
        return bytes(out)

    # Element forms the compressor rarely or never writes.
    write("snappy", "copy1_overlap", varint(9) + b"\x00a" + bytes([0x01 | (4 << 2), 1]))
    write("snappy", "copy2", varint(12) + b"\x0cabcd" + bytes([0x02 | (7 << 2)]) + struct.pack("<H", 4))
    write("snappy", "copy4", varint(12) + b"\x0cabcd" + bytes([0x03 | (7 << 2)]) + struct.pack("<I", 4))
    write("snappy", "literal_60", varint(70) + bytes([60 << 2, 69]) + b"x" * 70)
    write("snappy", "literal_63", varint(5) + bytes([63 << 2]) + struct.pack("<I", 4) + b"hello")
    write("snappy", "bad_offset", varint(8) + b"\x00a" + bytes([0x01 | (3 << 2), 0]))


# ------------------------------------------------------------- chunk files

CHUNK_ENTRIES = [(b"the", 3), (b"", 1), (b"a\0b", 2), (b"w" * 300, 5), ("\u00e9t\u00e9".encode(), 7)]


def chunk_records(entries, count_format="<I"):
    return b"".join(struct.pack("<I", len(k)) + k + struct.pack(count_format, c) for k, c in entries)


def chunk_v3(entries, docs):
    raw = chunk_records(entries, "<Q")
    packed = zlib.compress(raw, 1)
    return b"CBK3" + struct.pack("<IQQQQ", 3, docs, len(entries), len(raw), len(packed)) + packed


def chunk_v2(entries, docs):
    raw = chunk_records(entries)
    packed = zlib.compress(raw, 1)
    return b"CBK2" + struct.pack("<IQQQQ", 2, docs, len(entries), len(raw), len(packed)) + packed


def chunk_v1(entries, docs):
    return b"CBK1" + struct.pack("<IQQ", 1, docs, len(entries)) + chunk_records(entries)


def chunk_file_seeds():
    write("chunk_file", "v3", chunk_v3(CHUNK_ENTRIES + [(b"big", 2**32 + 1)], 4))
    write("chunk_file", "v3_empty", chunk_v3([], 9))
    write("chunk_file", "v2", chunk_v2(CHUNK_ENTRIES, 4))
    write("chunk_file", "v2_empty", chunk_v2([], 9))
    write("chunk_file", "v1", chunk_v1(CHUNK_ENTRIES, 4))
    write("chunk_file", "v1_empty", chunk_v1([], 0))
    short = chunk_v2(CHUNK_ENTRIES, 4)
    write("chunk_file", "v2_one_entry_more", short[:16] + struct.pack("<Q", 6) + short[24:])


def one_rule_charsmap(replacement):
    """A Precompiled charsmap with the single rule "a" -> replacement: a
    double array whose root leads to unit 96 (label 'a', with a leaf) and on
    to the value unit 97."""
    units = [0] * 98
    units[0] = 1 << 10
    units[96] = ord("a") | (1 << 8) | (1 << 10)
    units[97] = 1 << 31
    trie = struct.pack("<%dI" % len(units), *units)
    return struct.pack("<I", len(trie)) + trie + replacement.encode("utf-8") + b"\0"


NORMALIZER_TEXT = "Caf\u00e9 e\u0301 \ufb01 \u0130 \u03a3 \u4e2d  a\tb\r\n\u200b".encode("utf-8")


def normalizer_seeds():
    normalizers = {
        "forms": {"type": "Sequence", "normalizers": [{"type": t} for t in ("NFC", "NFD", "NFKC", "NFKD")]},
        "case": {"type": "Sequence", "normalizers": [{"type": "Lowercase"}, {"type": "StripAccents"}]},
        "strip": {"type": "Strip", "strip_left": True, "strip_right": False},
        "replace": {"type": "Sequence", "normalizers": [
            {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
            {"type": "Replace", "pattern": {"Regex": " {2,}|x*"}, "content": "-"},
            {"type": "Prepend", "prepend": "\u2581"}]},
        "bert": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                 "strip_accents": None, "lowercase": True},
        "precompiled": {"type": "Precompiled",
                        "precompiled_charsmap": base64.b64encode(one_rule_charsmap("\u00e9")).decode()},
    }
    for name, normalizer in normalizers.items():
        write("normalizer", name, b"J" + json.dumps(normalizer).encode() + b"\0" + NORMALIZER_TEXT)
    blob = one_rule_charsmap("\u00e9\u0301")
    write("normalizer", "raw_charsmap", b"P" + struct.pack("<H", len(blob)) + blob + b"banana " + NORMALIZER_TEXT)


# ------------------------------------------------------- property targets

def byte_level_roundtrip_seeds():
    # The first byte picks the pipeline (GPT-2 regex, cl100k Split, bare cut).
    write("byte_level_roundtrip", "gpt2_words",
          b"\x00Hello world, the weather is   fine.\n\n12345 caf\xc3\xa9 na\xc3\xafve")
    write("byte_level_roundtrip", "cl100k_mixed",
          b"\x01 It's 2024!\r\n\tTabs\xe2\x80\x94dashes  \xf0\x9f\x98\x80 emoji")
    write("byte_level_roundtrip", "bare_runs", b"\x02the  quick\n\n brown\t\tfox   ")
    write("byte_level_roundtrip", "invalid_utf8", b"\x01ab\xff\xfe\xc3(\xe2\x82 z")


def shard_stream_seeds():
    # Shard size, then width / rule / interruption point, then ids (0 ends a
    # document, 1 begins one).
    write("shard_stream", "after_end_small", bytes([3, 0x80, 5, 6, 0, 7, 8, 9, 0, 2, 0, 0, 4]))
    write("shard_stream", "at_begin_wide", bytes([4, 0x7F, 1, 5, 6, 1, 7, 8, 1, 1, 9]))
    write("shard_stream", "no_resume_point", bytes([0, 0, 9, 9, 0, 9]))
    write("shard_stream", "long_docs",
          bytes([15, 0xFC]) + bytes(range(2, 60)) + bytes([0]) + bytes(range(60, 120)))


# The folders this script writes; others under corpus/ (seeds kept by hand,
# such as pattern_scanners) are left alone.
WRITTEN = ("json_field", "json_document", "tokenizer_json", "tokenizer_encoder", "gz_records",
           "xz_records", "parquet", "snappy", "chunk_file", "normalizer",
           "byte_level_roundtrip", "shard_stream")


def main():
    for target in WRITTEN:
        shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)
    json_field_seeds()
    json_document_seeds()
    tokenizer_json_seeds()
    gz_records_seeds()
    xz_records_seeds()
    parquet_seeds()
    snappy_seeds()
    chunk_file_seeds()
    normalizer_seeds()
    byte_level_roundtrip_seeds()
    shard_stream_seeds()
    total = sum(len(files) for _, _, files in os.walk(CORPUS))
    print("wrote %d seeds under %s" % (total, CORPUS), file=sys.stderr)


if __name__ == "__main__":
    main()
