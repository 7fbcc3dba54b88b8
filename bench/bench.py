#!/usr/bin/env python3
"""Times ast.parse alone and quorvel_utils.analyze_python_code on the same texts.

Usage: python3 bench/bench.py [DIR ...] [--repeat N] [--functions]

Without DIR the corpus is the running interpreter's standard library (its
site-packages left out). Each text is parsed and analysed in the same run;
the best of N rounds of each is reported, with their ratio.
"""
import argparse
import ast
import gc
import os
import sys
import sysconfig
import time

import quorvel_utils


def corpus(dirs):
    texts = []
    for root_dir in dirs:
        for root, subdirs, files in os.walk(root_dir):
            subdirs[:] = sorted(d for d in subdirs if d not in ("site-packages", "__pycache__"))
            for name in sorted(files):
                if not name.endswith(".py"):
                    continue
                path = os.path.join(root, name)
                try:
                    with open(path, encoding="utf-8") as fh:
                        text = fh.read()
                    ast.parse(text)
                except Exception:
                    continue  # unreadable or unparsable: not part of the comparison
                texts.append((path, text))
    return texts


def timed(fn, texts):
    gc.collect()
    start = time.perf_counter()
    for path, text in texts:
        fn(text, path)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dirs", nargs="*", help="directories of .py files (default: the standard library)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of each measurement (default 3)")
    args = parser.parse_args()
    dirs = args.dirs or [sysconfig.get_paths()["stdlib"]]
    texts = corpus(dirs)
    lines = sum(text.count("\n") for _, text in texts)
    print(f"corpus: {', '.join(dirs)}")
    print(f"files: {len(texts)}  lines: {lines}")

    def parse_only(text, path):
        ast.parse(text)

    def analyze(text, path):
        quorvel_utils.analyze_python_code(text, path)

    parse_times, analyze_times = [], []
    for _ in range(args.repeat):
        parse_times.append(timed(parse_only, texts))
        analyze_times.append(timed(analyze, texts))
    parse_best, analyze_best = min(parse_times), min(analyze_times)
    print(f"ast.parse:            {parse_best:8.3f} s")
    print(f"analyze_python_code:  {analyze_best:8.3f} s")
    print(f"ratio:                {analyze_best / parse_best:8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
