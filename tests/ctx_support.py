"""The test hooks of the project-context pieces, and temporary project trees.

The hooks come from the test-only module `_quorvel_testhooks_ctx` (see
hook_modules for when it may be missing).

Temporary trees live in directories whose paths hold none of the words that
end the project-root search, so that the search sees only what a test builds.
"""
import os
import shutil
import tempfile

import pytest

import hook_modules

hooks = hook_modules.optional("_quorvel_testhooks_ctx")

requires_hooks = pytest.mark.skipif(hooks is None, reason="built without QUORVEL_TEST_HOOKS")

ROOT_STOP_WORDS = ("venv", "env", ".venv", ".env", "virtualenv", "site-packages", "dist-packages",
                   "__pycache__", "node_modules", "target", "build", "dist", "usr", "opt", "var",
                   "etc", "home", "Users")


def neutral_temp_dir():
    """A new temporary directory whose real path holds no stop word."""
    for _ in range(100):
        path = os.path.realpath(tempfile.mkdtemp(prefix="qvctx-"))
        if not any(word in path for word in ROOT_STOP_WORDS):
            return path
        os.rmdir(path)
    pytest.skip("no temporary directory free of the project-root stop words")


class Tree:
    """A directory tree under a neutral temporary directory."""

    def __init__(self):
        self.base = neutral_temp_dir()

    def __truediv__(self, relative):
        return os.path.join(self.base, relative)

    def add(self, *entries):
        """Entries ending in "/" are directories, the others empty files."""
        for entry in entries:
            path = self / entry
            if entry.endswith("/"):
                os.makedirs(path, exist_ok=True)
            else:
                self.write(entry, "")
        return self

    def write(self, relative, text, newline=None):
        path = self / relative
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline=newline) as fh:
            fh.write(text)
        return path

    def link(self, relative, target):
        path = self / relative
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
        return path

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def tree():
    t = Tree()
    yield t
    t.remove()


@pytest.fixture
def neutral_cwd(monkeypatch):
    """An empty working directory that is no project directory."""
    t = Tree()
    monkeypatch.chdir(t.base)
    yield t.base
    t.remove()
