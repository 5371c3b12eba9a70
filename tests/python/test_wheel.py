"""The self-contained wheel (scripts/build_wheel.sh) in a fresh virtual environment.

Runs only when QM_WHEEL names the wheel (`make test-wheel` builds it and sets
it). The environment gets the wheel and numpy from the package index and
nothing else; the checks train, tokenize, encode and decode there, read an
input over HTTPS, and look at which shared libraries the module and the
programs load.
"""
import http.server
import json
import os
import random
import shutil
import ssl
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

WHEEL = os.environ.get("QM_WHEEL", "")

pytestmark = pytest.mark.skipif(not WHEEL, reason="QM_WHEEL does not name a built wheel")

# Libraries a manylinux wheel may take from the system: the C and C++ runtimes.
SYSTEM_LIBRARIES = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libdl.so.2",
    "libpthread.so.0", "librt.so.1", "libgcc_s.so.1", "libstdc++.so.6",
}

WORDS = ["river", "stone", "light", "garden", "window", "paper", "silver", "morning",
         "café", "naïve", "東京", "straße", "ünder", "🙂", "über", "année"]


def make_corpus(path, docs, seed):
    rng = random.Random(seed)
    texts = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 30))) for _ in range(docs)]
    with open(path, "w", encoding="utf-8") as f:
        for text in texts:
            f.write(json.dumps({"text": text}, ensure_ascii=False) + "\n")
    return texts


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment with the wheel (and numpy) installed, and the
    environment its processes run with: no PYTHONPATH, no LD_LIBRARY_PATH,
    its bin folder first."""
    wheel = Path(WHEEL).resolve()
    assert wheel.is_file(), f"QM_WHEEL={WHEEL} is not a file"
    root = tmp_path_factory.mktemp("wheel_venv")
    subprocess.run([sys.executable, "-m", "venv", str(root / "env")], check=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env["PATH"] = str(root / "env" / "bin") + os.pathsep + env.get("PATH", "")
    python = root / "env" / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(wheel)], check=True, env=env)
    return python, env


def run_python(venv, cwd, code, extra_env=None):
    python, env = venv
    env = dict(env, **(extra_env or {}))
    return subprocess.run([str(python), "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True)


def elf_files(python):
    """The module, the programs and the bundled libraries in the environment."""
    out = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                         capture_output=True, text=True, check=True).stdout.strip()
    candidates = list(Path(out).glob("quillmere_cpp*/**/*"))
    candidates += list(python.parent.glob("Quillmere*"))
    found = []
    for path in candidates:
        if path.is_file():
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append(path)
    return found


def test_module_and_programs_load_only_bundled_libraries(venv):
    python, env = venv
    root = python.parent.parent
    files = elf_files(python)
    names = {p.name for p in files}
    assert any(n.startswith("_core.") for n in names)
    assert {"QuillmereTrain", "QuillmereTokenize"} <= names
    for path in files:
        ldd = subprocess.run(["ldd", str(path)], capture_output=True, text=True, env=env,
                             check=True).stdout
        for line in ldd.splitlines():
            parts = line.split()
            if not parts or parts[0] == "statically":
                continue
            assert "not found" not in line, f"{path.name}: {line.strip()}"
            name = parts[0]
            resolved = Path(parts[2]).resolve() if len(parts) > 2 and parts[1] == "=>" else None
            inside = resolved is not None and root.resolve() in resolved.parents
            assert inside or Path(name).name in SYSTEM_LIBRARIES, f"{path.name}: {line.strip()}"


def test_the_wheel_carries_the_notices_of_what_it_bundles():
    import zipfile
    with zipfile.ZipFile(WHEEL) as wheel:
        notices = {Path(n).name for n in wheel.namelist() if "/licenses/third_party/" in n}
    for library in ("libicu72", "libssl3", "libbrotli1", "libcpp-httplib0.11", "libpcre2-8-0",
                    "zlib1g", "liblzma5"):
        assert f"{library}.copyright" in notices, library


def test_train_tokenize_encode_decode(venv, tmp_path):
    texts = make_corpus(tmp_path / "corpus.jsonl", 3000, seed=7)
    python, env = venv
    train = subprocess.run(
        ["QuillmereTrain", "--data", "corpus.jsonl", "--vocab-size", "400",
         "--output", "tokenizer.json"],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert train.returncode == 0, train.stderr
    tokenize = subprocess.run(
        ["QuillmereTokenize", "--tokenizer", "tokenizer.json", "--data-glob", "corpus.jsonl",
         "--out-dir", "tokens_program"],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert tokenize.returncode == 0, tokenize.stderr
    result = run_python(venv, tmp_path, """
        import json, os, sys
        import quillmere_cpp
        from quillmere_cpp.data import TokenShards

        assert os.path.dirname(quillmere_cpp.__file__).startswith(sys.prefix), quillmere_cpp.__file__
        texts = [json.loads(line)["text"] for line in open("corpus.jsonl", encoding="utf-8")]
        args = quillmere_cpp.TokenizeArgs(tokenizer_path="tokenizer.json", out_dir="tokens")
        meta = quillmere_cpp.tokenize(args, ["corpus.jsonl"], verbose=False)
        tok = quillmere_cpp.Tokenizer("tokenizer.json")
        shards = TokenShards("tokens")
        program = TokenShards("tokens_program")
        ids = [tok.encode(t) for t in texts]
        print(json.dumps({
            "num_docs": meta["num_docs"],
            "shard_ids": [list(map(int, d)) for d in shards.documents()],
            "program_ids": [list(map(int, d)) for d in program.documents()],
            "ids": ids,
            "decoded": [tok.decode(i) for i in ids],
            "vocab": tok.vocab_size,
        }))
    """)
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert got["num_docs"] == len(texts)
    assert got["decoded"] == texts
    assert got["shard_ids"] == got["program_ids"]
    assert len(got["shard_ids"]) == len(texts)
    for doc, ids in zip(got["shard_ids"], got["ids"]):
        assert doc[:len(ids)] == ids
    assert 0 < max(max(i) for i in got["ids"]) < got["vocab"] <= 400


def test_unicode_normalizers_use_the_bundled_icu_data(venv, tmp_path):
    make_corpus(tmp_path / "corpus.jsonl", 500, seed=3)
    python, env = venv
    train = subprocess.run(
        ["QuillmereTrain", "--data", "corpus.jsonl", "--vocab-size", "300",
         "--output", "tokenizer.json"],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert train.returncode == 0, train.stderr
    model = json.loads((tmp_path / "tokenizer.json").read_text(encoding="utf-8"))
    for name, normalizers in (("nfkc", [{"type": "NFKC"}, {"type": "Lowercase"}]),
                              ("nfd", [{"type": "NFD"}]), ("nfc", [{"type": "NFC"}])):
        model["normalizer"] = {"type": "Sequence", "normalizers": normalizers}
        (tmp_path / f"{name}.json").write_text(json.dumps(model, ensure_ascii=False),
                                               encoding="utf-8")
    result = run_python(venv, tmp_path, """
        import json
        import quillmere_cpp
        nfkc = quillmere_cpp.Tokenizer("nfkc.json")
        nfd = quillmere_cpp.Tokenizer("nfd.json")
        nfc = quillmere_cpp.Tokenizer("nfc.json")
        print(json.dumps([
            nfkc.encode("ＲＩＶＥＲ ﬁ ÉTÉ") == nfkc.encode("river fi été"),
            nfd.encode("\\u00e9") == nfd.encode("e\\u0301"),
            nfc.encode("e\\u0301") == nfc.encode("\\u00e9"),
            nfc.encode("e\\u0301") != nfd.encode("\\u00e9"),
        ]))
    """)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [True, True, True, True]


@pytest.fixture
def https_root(tmp_path):
    """A folder served over HTTPS on 127.0.0.1 with a self-signed certificate;
    yields (folder, base URL, certificate file)."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command line makes the test certificate")
    certs = tmp_path / "certs"
    certs.mkdir()
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", str(certs / "key.pem"), "-out", str(certs / "cert.pem")],
        check=True, capture_output=True)
    www = tmp_path / "www"
    www.mkdir()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(www), **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certs / "cert.pem", certs / "key.pem")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield www, f"https://127.0.0.1:{server.server_address[1]}", certs / "cert.pem"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def test_https_inputs_verify_the_server(venv, tmp_path, https_root):
    www, base, cert = https_root
    make_corpus(www / "corpus.jsonl", 300, seed=5)
    code = f"""
        import quillmere_cpp
        cfg = quillmere_cpp.TrainConfig(vocab_size=300, output_json="tokenizer.json")
        try:
            report = quillmere_cpp.train(cfg, ["{base}/corpus.jsonl"], verbose=False)
            print("docs", report["docs"])
        except quillmere_cpp.QuillmereError as e:
            print("error", e)
    """
    # Each run in a folder of its own, so that it downloads anew (remote inputs
    # are cached under TMPDIR, counts in the working folder).
    for name in ("trusted", "untrusted"):
        (tmp_path / name).mkdir()
    trusted = run_python(venv, tmp_path / "trusted", code,
                         {"SSL_CERT_FILE": str(cert), "TMPDIR": str(tmp_path / "trusted")})
    assert trusted.returncode == 0, trusted.stderr
    assert trusted.stdout.split() == ["docs", "300"]
    untrusted = run_python(venv, tmp_path / "untrusted", code,
                           {"SSL_CERT_FILE": str(tmp_path / "none.pem"),
                            "TMPDIR": str(tmp_path / "untrusted")})
    assert untrusted.returncode == 0, untrusted.stderr
    assert untrusted.stdout.startswith("error HTTP request failed: "), untrusted.stdout


def can_hide_folders():
    """True when this process may mount over system folders in a mount
    namespace of its own (root with unshare)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or not os.path.isdir("/usr/lib/ssl"):
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs none /usr/lib/ssl"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not WHEEL or not can_hide_folders(),
                    reason="needs root and unshare to hide /usr/lib/ssl")
def test_https_finds_ca_files_where_other_systems_keep_them(venv, tmp_path, https_root):
    # As on a system that is not Debian: the bundled OpenSSL's default paths
    # (/usr/lib/ssl) are missing, and the CA bundle is /etc/ssl/cert.pem.
    www, base, cert = https_root
    make_corpus(www / "corpus.jsonl", 200, seed=9)
    python, env = venv
    env = {k: v for k, v in env.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    code = textwrap.dedent(f"""
        import quillmere_cpp
        cfg = quillmere_cpp.TrainConfig(vocab_size=300, output_json="tokenizer.json")
        try:
            report = quillmere_cpp.train(cfg, ["{base}/corpus.jsonl"], verbose=False)
            print("docs", report["docs"])
        except quillmere_cpp.QuillmereError as e:
            print("error", e)
    """)
    results = []
    for name, bundle in (("with_bundle", f"cp {cert} /etc/ssl/cert.pem && "), ("without", "")):
        work = tmp_path / name
        work.mkdir()
        script = (f"mount -t tmpfs none /usr/lib/ssl && mount -t tmpfs none /etc/ssl && "
                  f"{bundle}exec \"$0\" -c \"$1\"")
        results.append(subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(python), code],
            cwd=work, env=dict(env, TMPDIR=str(work)), capture_output=True, text=True))
    assert results[0].returncode == 0, results[0].stderr
    assert results[0].stdout.split() == ["docs", "200"]
    assert results[1].stdout.startswith("error HTTP request failed: "), results[1].stdout
