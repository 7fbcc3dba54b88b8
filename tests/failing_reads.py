"""Trees whose nodes fail one read, as a foreign tree might."""

import ast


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
