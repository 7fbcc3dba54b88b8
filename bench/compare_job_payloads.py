"""Job payloads of several builds compared byte for byte.

    python bench/compare_job_payloads.py PYTHON [PYTHON ...]

Each PYTHON (an interpreter with one build of quorvel_utils installed) runs
the same table of jobs, each in its own working directory, over one tree made
anew at the same place for each build; the payload texts its service receives
are compared with those of the first PYTHON, case by case, and every
difference is printed. Runs with PYTHONHASHSEED=0. Nothing here is renamed
while a job runs: this shows what does not change when nothing does.
"""
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
BASE = "/tmp/qvjobcmp"  # holds no word that ends the project-root search
FIXTURE = os.path.join(TESTS, "fixtures", "job_project")

P = f"{BASE}/proj"
DEEP = f"{BASE}/deep/" + "/".join("abcdefghijkl")

# (name, working directory, file_path, method, user_config, dependency content, filename)
CASES = [
    ("relative", P, "shop/cart.py", "add", None, None, None),
    ("relative with ./", P, "./shop/cart.py", "add", None, None, None),
    ("relative through ..", P, "shop/../shop/cart.py", "add", None, None, None),
    ("doubled slash", P, "shop//cart.py", "total", None, None, None),
    ("trailing slash", P, "shop/cart.py/", "add", None, None, None),
    ("in the package", f"{P}/shop", "cart.py", "add", None, None, None),
    ("up and back", f"{P}/shop", "../shop/cart.py", "add", None, None, None),
    ("two up", f"{P}/shop/sub", "../../shop/cart.py", "add", None, None, None),
    ("absolute under cwd", P, f"{P}/shop/cart.py", "add", None, None, None),
    ("absolute from above", BASE, f"{P}/shop/cart.py", "add", None, None, None),
    ("absolute from /", "/", f"{P}/shop/cart.py", "add", None, None, None),
    ("absolute with ..", P, f"{P}/shop/../shop/cart.py", "add", None, None, None),
    ("absolute elsewhere", P, f"{BASE}/gitrepo/app/x.py", "run", None, None, None),
    ("relative elsewhere", P, "../gitrepo/app/x.py", "run", None, None, None),
    ("relative from /", "/", f"{P[1:]}/shop/cart.py", "add", None, None, None),
    ("absolute is cwd", P, P, "add", None, None, None),
    ("symlinked folder", P, "linked_dir/cart.py", "add", None, None, None),
    ("absolute via symlinked folder", P, f"{P}/linked_dir/cart.py", "add", None, None, None),
    ("cwd entered by a link", f"{P}/linked_dir", "cart.py", "add", None, None, None),
    ("symlinked file", P, "linked_file.py", "add", None, None, None),
    ("absolute symlink target", P, "abs_link.py", "add", None, None, None),
    ("symlinked ancestor", P, f"{BASE}/alias/shop/cart.py", "add", None, None, None),
    ("dangling link", P, "dangling.py", "add", None, None, None),
    ("missing file", P, "shop/absent.py", "add", None, None, None),
    ("a directory", P, "shop", "add", None, None, None),
    ("empty path", P, "", "add", None, None, None),
    ("unicode names", P, "ünïcode/модуль.py", "greet", None, None, None),
    ("in a unicode folder", f"{P}/ünïcode", "модуль.py", "greet", None, None, None),
    ("test file", P, "tests/test_cart.py", "test_add", None, None, None),
    ("relative imports", P, "shop/sub/deep.py", "deep", None, None, None),
    ("package imports", P, "shop/util.py", "helper", None, None, None),
    ("git repository", f"{BASE}/gitrepo", "app/x.py", "run", None, None, None),
    ("git repository, inside", f"{BASE}/gitrepo/app", "x.py", "run", None, None, None),
    ("20,000 files", f"{BASE}/big", "pkg3/mod7.py", "f7", None, None, None),
    ("no marker", f"{BASE}/plain", "m.py", "f", None, None, None),
    ("deeper than the search", DEEP, "m.py", "f", None, None, None),
    ("under a stop word", f"{BASE}/build/p", "m.py", "f", None, None, None),
    ("user_config dict", P, "shop/cart.py", "add", {"level": 3}, None, None),
    ("user_config with context", P, "shop/cart.py", "add", {"import_context": None}, None, None),
    ("dependency file", P, "shop/cart.py", "add", None, "requests==2.0\n", "requirements.txt"),
]


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def make_tree():
    shutil.rmtree(BASE, ignore_errors=True)
    shutil.copytree(FIXTURE, P)
    write(f"{P}/pyproject.toml", "[project]\nname = 'proj'\n")
    write(f"{P}/shop/util.py", "from . import cart\nfrom .cart import Cart\n\n\ndef helper(c: Cart) -> int:\n"
                               "    return 1\n")
    write(f"{P}/shop/sub/__init__.py")
    write(f"{P}/shop/sub/deep.py", "from ..cart import Cart\nimport os\n\n\ndef deep() -> Cart:\n"
                                   "    return Cart()\n")
    write(f"{P}/ünïcode/модуль.py", "def greet(name: str) -> str:\n    return 'привет ' + name\n")
    write(f"{P}/tests/test_cart.py", "from shop.cart import Cart\n\n\ndef test_add():\n    Cart().add('a', 1)\n")
    os.symlink("shop", f"{P}/linked_dir")
    os.symlink("shop/cart.py", f"{P}/linked_file.py")
    os.symlink(f"{P}/shop/cart.py", f"{P}/abs_link.py")
    os.symlink("nowhere.py", f"{P}/dangling.py")
    os.symlink("proj", f"{BASE}/alias")
    write(f"{BASE}/gitrepo/app/__init__.py")
    write(f"{BASE}/gitrepo/app/x.py", "import app\n\n\ndef run():\n    return app\n")
    subprocess.run(["git", "init", "-q", f"{BASE}/gitrepo"], check=True)
    write(f"{BASE}/big/pyproject.toml")
    for i in range(20):
        for j in range(1000):
            write(f"{BASE}/big/pkg{i}/mod{j}.py", f"def f{j}():\n    return {j}\n")
    write(f"{BASE}/plain/m.py", "def f():\n    return 1\n")
    write(f"{DEEP}/m.py", "def f():\n    return 1\n")
    write(f"{BASE}/deep/pyproject.toml")
    write(f"{BASE}/build/p/pyproject.toml")
    write(f"{BASE}/build/p/m.py", "def f():\n    return 1\n")


def run(out):
    """Runs every case with this interpreter's build; writes {name: text}."""
    import http.server
    import threading
    sys.path.insert(0, TESTS)
    from job_listener import Recorder, submit
    for name in list(os.environ):
        if "proxy" in name.lower():
            del os.environ[name]
    make_tree()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/jobs"
    texts = {}
    for name, cwd, path, method, config, content, filename in CASES:
        os.chdir(cwd)
        texts[name] = submit(url, path, method, config, content, filename)[2]
    os.chdir("/")
    server.shutdown()
    shutil.rmtree(BASE, ignore_errors=True)
    with open(out, "w", encoding="utf-8") as fh:
        json.dump(texts, fh)


def first_difference(a, b):
    i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return a[max(0, i - 80):i + 120], b[max(0, i - 80):i + 120]


def main(pythons):
    env = dict(os.environ, PYTHONHASHSEED="0")
    results = []
    for i, python in enumerate(pythons):
        out = f"/tmp/qvjobcmp-{os.getpid()}-{i}.json"
        subprocess.run([python, os.path.abspath(__file__), "--run", out], check=True, env=env, cwd="/")
        with open(out, encoding="utf-8") as fh:
            results.append(json.load(fh))
        os.remove(out)
    differences = 0
    for python, texts in zip(pythons[1:], results[1:]):
        print(f"== {pythons[0]}  vs  {python}")
        for name, *_ in CASES:
            a, b = results[0][name], texts[name]
            if a == b:
                print(f"  same  {name}")
                continue
            differences += 1
            print(f"  DIFF  {name}")
            for side in first_difference(a, b):
                print(f"        {side!r}")
    print(f"{len(CASES)} cases, {differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--run"]:
        run(sys.argv[2])
    else:
        sys.exit(main(sys.argv[1:]))
