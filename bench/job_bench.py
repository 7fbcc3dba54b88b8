"""Times one send_async_job_request against one analyze_python_file of the
same file: a 1,000-line module of a small project, posted to a local server
that answers at once. Prints both times and their ratio.

    python3 bench/job_bench.py [--repeat N]
"""
import argparse
import http.server
import os
import shutil
import tempfile
import threading
import time

import quorvel_utils


class Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        reply = b'{"job_id": "bench"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def make_project(base):
    """A package of a few modules; the target module is about 1,000 lines."""
    pkg = os.path.join(base, "shop")
    os.makedirs(os.path.join(base, "tests"))
    os.makedirs(pkg)
    with open(os.path.join(base, "pyproject.toml"), "w") as fh:
        fh.write("[project]\nname = 'shop'\n")
    for name in ("__init__.py", "models.py", "util.py"):
        with open(os.path.join(pkg, name), "w") as fh:
            fh.write("import os\n\nVALUE = 1\n")
    lines = ["import json", "import os", "from typing import Optional, List", "from shop.models import VALUE", ""]
    n = 0
    while len(lines) < 1000:
        lines += [
            f"class Service{n}:",
            f'    """Service number {n}."""',
            "    def __init__(self, items: List[int]):",
            "        self.items = items",
            "        self.cache = {}",
            "",
            "    def total(self, scale: float = 1.0) -> Optional[float]:",
            "        if not self.items:",
            "            return None",
            "        result = 0.0",
            "        for item in self.items:",
            "            if item > VALUE:",
            "                result += item * scale",
            "            else:",
            "                result -= 1",
            "        return result",
            "",
            f"def helper_{n}(path: str) -> dict:",
            "    with open(path) as fh:",
            "        data = json.load(fh)",
            "    return {k: v for k, v in data.items() if k != os.sep}",
            "",
        ]
        n += 1
    target = os.path.join(pkg, "services.py")
    with open(target, "w") as fh:
        fh.write("\n".join(lines) + "\n")
    return target, len(lines)


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    for name in ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "http_proxy", "https_proxy"):
        os.environ.pop(name, None)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/jobs"
    base = tempfile.mkdtemp(prefix="qvbench-")
    try:
        target, count = make_project(base)
        result = quorvel_utils.send_async_job_request(url, "", None, target, "total", None, None, None, None)
        assert result["success"], result
        analyse = best_of(args.repeat, lambda: quorvel_utils.analyze_python_file(target))
        send = best_of(args.repeat, lambda: quorvel_utils.send_async_job_request(
            url, "", None, target, "total", None, None, None, None))
        print(f"file lines:              {count}")
        print(f"analyze_python_file:     {analyse * 1000:.2f} ms")
        print(f"send_async_job_request:  {send * 1000:.2f} ms")
        print(f"ratio:                   {send / analyse:.2f}")
    finally:
        server.shutdown()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
