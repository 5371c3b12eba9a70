# The quillmere_cpp package: the native extension quillmere_cpp._core,
# re-exported name for name (its __doc__ and __version__ included), with
# pure-Python modules beside it: quillmere_cpp.data (reading token shards)
# and quillmere_cpp.distributed (runs on Ray), imported on demand.

from quillmere_cpp import _core
from quillmere_cpp._core import *  # noqa: F401,F403

__doc__ = _core.__doc__
__version__ = _core.__version__


def _adopt_native_names():
    """The native classes and functions belong to this package (help() and
    pydoc list them here), and the classes carry the stub's docstrings, so
    _core.pyi is the one source of their documentation."""
    import ast
    import pathlib

    docs = {}
    try:
        tree = ast.parse(pathlib.Path(__file__).with_name("_core.pyi").read_text(encoding="utf-8"))
    except (OSError, SyntaxError):
        tree = None
    if tree is not None:
        for node in tree.body:
            if isinstance(node, ast.ClassDef) and ast.get_docstring(node):
                docs[node.name] = ast.get_docstring(node)
    for name in dir(_core):
        obj = getattr(_core, name)
        if name.startswith("_") or not callable(obj):
            continue
        try:
            obj.__module__ = __name__
        except (AttributeError, TypeError):
            pass
        if isinstance(obj, type) and name in docs:
            try:
                obj.__doc__ = docs[name]
            except AttributeError:  # an enum's __doc__ is read-only
                pass


_adopt_native_names()
del _adopt_native_names
