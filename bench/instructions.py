#!/usr/bin/env python3
"""Counts the instructions of analyze_python_code and of ast.parse (collector
off) over a fixed slice of the standard library, under callgrind, where the
machine is too noisy for wall-clock times to tell a few per cent apart.

Usage: python3 bench/instructions.py [--step N] [--keep DIR]

Every Nth file of the corpus of bench.py (default 24) is taken; three runs of
the interpreter under `valgrind --tool=callgrind` read those files and then
either do nothing more, parse each text, or analyse each text. The reading
run is subtracted from the other two. With --keep the callgrind output files
are kept in DIR, for callgrind_annotate.
"""
import argparse
import ast
import gc
import os
import re
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)
from bench import corpus  # noqa: E402


def work(mode, list_file):
    import warnings

    import quorvel_utils

    warnings.simplefilter("ignore")

    texts = []
    with open(list_file, encoding="utf-8") as fh:
        for path in fh.read().splitlines():
            with open(path, encoding="utf-8") as src:
                texts.append((path, src.read()))
    if mode == "parse":
        gc.disable()
        for _, text in texts:
            ast.parse(text)
        gc.enable()
    elif mode == "analyze":
        for path, text in texts:
            quorvel_utils.analyze_python_code(text, path)


def count(mode, list_file, out_dir):
    out = os.path.join(out_dir, f"callgrind.{mode}")
    env = dict(os.environ, PYTHONHASHSEED="0")
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
           sys.executable, os.path.abspath(__file__), "--worker", mode, "--files", list_file]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    found = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not found:
        sys.exit(f"callgrind run '{mode}' failed:\n{done.stderr[-2000:]}")
    return int(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--step", type=int, default=24, help="take every Nth file (default 24)")
    parser.add_argument("--keep", help="directory to keep the callgrind output files in")
    parser.add_argument("--worker", choices=("read", "parse", "analyze"), help=argparse.SUPPRESS)
    parser.add_argument("--files", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        work(args.worker, args.files)
        return 0
    import sysconfig
    import warnings

    warnings.simplefilter("ignore")
    paths = [path for path, _ in corpus([sysconfig.get_paths()["stdlib"]])[:: args.step]]
    with tempfile.TemporaryDirectory() as tmp:
        out_dir = args.keep or tmp
        os.makedirs(out_dir, exist_ok=True)
        list_file = os.path.join(tmp, "files")
        with open(list_file, "w", encoding="utf-8") as fh:
            fh.write("\n".join(paths))
        base = count("read", list_file, out_dir)
        parse = count("parse", list_file, out_dir) - base
        analysis = count("analyze", list_file, out_dir) - base
    print(f"python {sys.version.split()[0]}  every {args.step}th file of the standard library ({len(paths)} files)")
    print(f"ast.parse, collector off:  {parse:>15,} instructions")
    print(f"analyze_python_code:       {analysis:>15,} instructions")
    print(f"ratio:                     {analysis / parse:15.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
