"""Prints the analysis of the Python file named as the argument, as JSON."""
import json
import sys

import quorvel_utils


def printable(value):
    # JSON keys are text, while a constant of the analysed code may be a dict
    # with keys of any type: such a dict shows every key as its repr, so that
    # 1 and "1" stay two keys.
    if isinstance(value, dict):
        plain = all(isinstance(k, str) for k in value)
        return {(k if plain else repr(k)): printable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [printable(v) for v in value]
    return value


if __name__ == "__main__":
    result = quorvel_utils.analyze_python_file(sys.argv[1])
    print(json.dumps(printable(result), indent=2, default=repr))
