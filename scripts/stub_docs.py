"""Writes the docstrings of the module's stub as a C++ table.

The stub (python/quillmere_cpp/_core.pyi) is the one source of the module's
documentation: the bindings take each class, function, method and property
docstring from this table by name ("Tokenizer", "Tokenizer.encode",
"tokenize"), so help() at run time and the stub an editor reads say the
same thing.

Usage: stub_docs.py <stub.pyi> <out.inc>
"""

import ast
import inspect
import sys


def docstrings(tree):
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and ast.get_docstring(node):
            yield node.name, ast.get_docstring(node)
        elif isinstance(node, ast.ClassDef):
            if ast.get_docstring(node):
                yield node.name, ast.get_docstring(node)
            for member, after in zip(node.body, node.body[1:] + [None]):
                # Of overloads, the one with a docstring speaks for all.
                if isinstance(member, ast.FunctionDef) and ast.get_docstring(member):
                    yield f"{node.name}.{member.name}", ast.get_docstring(member)
                # A field's docstring is the string right after its annotation.
                elif (isinstance(member, ast.AnnAssign) and isinstance(member.target, ast.Name)
                      and isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                      and isinstance(after.value.value, str)):
                    yield f"{node.name}.{member.target.id}", inspect.cleandoc(after.value.value)


def cxx_literal(text):
    """A C++ string literal of exactly these UTF-8 bytes (a raw string would
    let the compiler turn a carriage return into a line feed), one piece
    per line."""
    pieces = []
    for line in text.encode("utf-8").split(b"\n"):
        out = []
        for byte in line:
            ch = chr(byte)
            if ch in '"\\':
                out.append("\\" + ch)
            elif 0x20 <= byte < 0x7F and ch != "?":  # "?" could start a trigraph
                out.append(ch)
            else:
                out.append(f"\\{byte:03o}")
        pieces.append("".join(out))
    last = len(pieces) - 1
    return "\n    ".join(f'"{p}\\n"' if i < last else f'"{p}"' for i, p in enumerate(pieces))


def main(stub_path, out_path):
    with open(stub_path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), filename=stub_path)
    seen = {}
    for name, doc in docstrings(tree):
        seen.setdefault(name, doc)
    lines = ["// Generated from the module's stub by scripts/stub_docs.py; do not edit."]
    lines += [f"{{\"{name}\", {cxx_literal(doc)}}}," for name, doc in sorted(seen.items())]
    text = "\n".join(lines) + "\n"
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: nothing that includes it rebuilds
    except OSError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])
