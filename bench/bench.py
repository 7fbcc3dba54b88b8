#!/usr/bin/env python3
"""Times quorvel_utils.analyze_python_code against ast.parse of the same texts.

Usage: python3 bench/bench.py [DIR ...] [--repeat N]

Without DIR the corpus is the running interpreter's standard library (its
site-packages left out). The measurements are interleaved file by file, so
that a change in the machine's load falls on all of them alike: each file is
parsed with the collector off, analysed, and parsed with the collector on,
the order turning from file to file. The module holds the collector off
during a call, so a parse with it off is the floor the analysis is measured
against; a parse with it on is what a caller's own ast code pays. A parsed
tree is dropped inside its measurement, as the analysis drops its own.

Each measurement is summed over the corpus per round; the best round of each
is printed, with their ratios. (A per-file best would drop the collections
that the collector-on parse pays in some rounds only.)
"""
import argparse
import ast
import gc
import os
import sys
import sysconfig
import time
import warnings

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


def parse_collector_off(text, path):
    gc.disable()
    try:
        ast.parse(text)
    finally:
        gc.enable()


def parse_collector_on(text, path):
    ast.parse(text)


def analyze(text, path):
    quorvel_utils.analyze_python_code(text, path)


MEASURES = (parse_collector_off, analyze, parse_collector_on)


def one_round(texts):
    clock = time.perf_counter
    totals = [0.0] * len(MEASURES)
    for i, (path, text) in enumerate(texts):
        shift = i % len(MEASURES)
        for m in range(len(MEASURES)):
            index = (m + shift) % len(MEASURES)
            fn = MEASURES[index]
            start = clock()
            fn(text, path)
            totals[index] += clock() - start
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dirs", nargs="*", help="directories of .py files (default: the standard library)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of each measurement (default 3)")
    args = parser.parse_args()
    # Some standard-library files hold invalid escapes; their warnings are noise here.
    warnings.simplefilter("ignore")
    dirs = args.dirs or [sysconfig.get_paths()["stdlib"]]
    texts = corpus(dirs)
    lines = sum(text.count("\n") for _, text in texts)
    print(f"python {sys.version.split()[0]}  corpus: {', '.join(dirs)}")
    print(f"files: {len(texts)}  lines: {lines}  rounds: {args.repeat}")

    best = [float("inf")] * len(MEASURES)
    for _ in range(args.repeat):
        gc.collect()
        best = [min(b, t) for b, t in zip(best, one_round(texts))]
    parse_off, analysis, parse_on = best
    print(f"ast.parse, collector off:  {parse_off:8.3f} s")
    print(f"ast.parse, collector on:   {parse_on:8.3f} s")
    print(f"analyze_python_code:       {analysis:8.3f} s")
    print(f"ratio to parse, collector off: {analysis / parse_off:6.3f}")
    print(f"ratio to parse, collector on:  {analysis / parse_on:6.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
