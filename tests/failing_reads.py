"""Trees whose nodes fail one read, as a foreign tree might."""

import ast

# Reads that a rule passes over, each made to fail in turn: (source, path to
# the node, field). Errors that must never be swallowed propagate from every
# one of them; an ordinary error is passed over.
PASSED_OVER_READS = [
    ("def f(x):\n    if x:\n        return 1\n", (0, "body", 0), "test"),
    ("@d(1)\ndef f():\n    pass\n", (0, "decorator_list", 0), "args"),
    ("def f():\n    x = g(1)\n", (0, "body", 0), "targets"),
    ("def f():\n    if a:\n        x = os.system(y)\n", (0, "body", 0, "body", 0, "value"), "func"),
    ("def f():\n    return [a for a in b]\n", (0, "body", 0, "value"), "generators"),
    ("class A:\n    x = 1\n", (0, "body", 0, "targets", 0), "id"),
]


def node_at(tree, path):
    node = tree.body[path[0]]
    for step in path[1:]:
        node = node[step] if isinstance(step, int) else getattr(node, step)
    return node


def fail_last_read(monkeypatch, src, field, error):
    """Makes `ast.parse` of `src` give a tree whose first statement of the
    first function raises `error` at the last read of `field` that one
    analysis of `src` makes (counted by a first analysis)."""
    import quorvel_utils

    real_parse = ast.parse
    counter = {"reads": 0, "fail_at": None}

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        if text != src:  # pytest parses too, when it reports a failure
            return tree
        node = tree.body[0].body[0]
        value = getattr(node, field)

        def get(self):
            counter["reads"] += 1
            if counter["reads"] == counter["fail_at"]:
                raise error()
            return value

        node.__class__ = type(type(node).__name__, (type(node),), {field: property(get)})
        return tree

    monkeypatch.setattr(ast, "parse", parse)
    quorvel_utils.analyze_python_code(src, None)
    counter["fail_at"], counter["reads"] = counter["reads"], 0
