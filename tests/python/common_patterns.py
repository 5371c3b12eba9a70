"""Our whitespace rule in the tokenizer.json format's regex syntax, as the
trainer declares it (kWhitespacePiecePattern in src/common/pretokenize.h)."""

WHITESPACE_CLASS = (r"\t-\r \x{85}\x{A0}\x{1680}\x{180E}\x{2000}-\x{200A}\x{2028}\x{2029}"
                    r"\x{202F}\x{205F}\x{3000}")
WHITESPACE_PIECE = f"[{WHITESPACE_CLASS}]*[^{WHITESPACE_CLASS}]+|[{WHITESPACE_CLASS}]+"
WHITESPACE_RUN = f"[{WHITESPACE_CLASS}]+"
