"""get_method_names and count_test_methods."""
import pytest

import quorvel_utils as q


def test_listing_and_counting_fixture(fixture_path):
    path = fixture_path("listings.py")
    assert q.get_method_names(path) == [
        "test_x", "setup_data", "test_async", "test_y", "helper", "helper",
        "test", "Test_x", "tests_x", "test_", "test_module_async",
    ]
    # test_x, test_nested, test_async, test_y, test_in_if, test_in_try, test_, test_module_async
    assert q.count_test_methods(path) == 8


@pytest.mark.parametrize(
    "content",
    [
        None,                                # missing file
        "latin1",                            # not UTF-8
        b"def test_a(:\n    pass\n",         # syntax error
        b"",                                 # empty file
        b"def test_a():\n    x = '\0'\n",    # null byte
    ],
)
def test_unreadable_or_unparsable_files_give_empty_answers(tmp_path, content):
    path = tmp_path / "m.py"
    if content == "latin1":
        path.write_bytes("def test_caf\u00e9():\n    pass\n".encode("latin-1"))
    elif content is not None:
        path.write_bytes(content)
    assert q.get_method_names(str(path)) == []
    assert q.count_test_methods(str(path)) == 0


def test_directory_gives_empty_answers(tmp_path):
    assert q.get_method_names(str(tmp_path)) == []
    assert q.count_test_methods(str(tmp_path)) == 0


def test_byte_order_mark_is_accepted(tmp_path):
    path = tmp_path / "bom.py"
    path.write_bytes(b"\xef\xbb\xbfclass T:\n    def test_a(self):\n        pass\n")
    assert q.get_method_names(str(path)) == ["test_a"]
    assert q.count_test_methods(str(path)) == 1


def test_relative_path_resolves_against_cwd(tmp_path, monkeypatch):
    (tmp_path / "rel.py").write_text("def test_r():\n    pass\n")
    monkeypatch.chdir(tmp_path)
    assert q.get_method_names("rel.py") == ["test_r"]


def test_deep_class_nesting_does_not_crash(tmp_path):
    depth = 90
    lines = [" " * i + f"class C{i}:" for i in range(depth)]
    lines.append(" " * depth + "def test_deep(self): pass")
    path = tmp_path / "deep.py"
    path.write_text("\n".join(lines) + "\n")
    assert q.count_test_methods(str(path)) == 1
