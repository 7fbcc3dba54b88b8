"""Argument binding and conversion of the seven functions."""
import pytest

import quorvel_utils as q


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: q.analyze_python_code("x = 1"),
         "analyze_python_code() missing 1 required positional argument: 'file_path'"),
        (lambda: q.analyze_python_file("a.py", "b.py"),
         "analyze_python_file() takes 1 positional arguments but 2 were given"),
        (lambda: q.analyze_specific_method("a.py", "m", file_path="a.py"),
         "analyze_specific_method() got multiple values for argument 'file_path'"),
        (lambda: q.get_method_names(path="a.py"),
         "get_method_names() got an unexpected keyword argument 'path'"),
        (lambda: q.analyze_specific_method(),
         "analyze_specific_method() missing 2 required positional arguments: 'file_path' and 'method_name'"),
        (lambda: q.send_async_job_request(),
         "send_async_job_request() missing 9 required positional arguments: 'submit_url', "
         "'_status_url_template', 'headers', 'file_path', 'method', 'user_config', "
         "'dependency_content', 'dependency_filename', and '_progress_callback'"),
        (lambda: q.send_async_job_request(*range(10)),
         "send_async_job_request() takes 9 positional arguments but 10 were given"),
        (lambda: q.analyze_python_code("x", None, None, None),
         "analyze_python_code() takes 2 positional arguments but 4 were given"),
        (lambda: q.count_test_methods(file_path="a", nope=1),
         "count_test_methods() got an unexpected keyword argument 'nope'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def _job_args(**over):
    args = dict(submit_url="http://127.0.0.1:9/", _status_url_template="", headers=None,
                file_path="x.py", method="m", user_config=None, dependency_content=None,
                dependency_filename=None, _progress_callback=None)
    args.update(over)
    return args


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: q.count_test_methods(1), "file_path"),
        (lambda: q.get_method_names(b"a.py"), "file_path"),
        (lambda: q.analyze_python_file(None), "file_path"),
        (lambda: q.analyze_python_code(b"x = 1", None), "code"),
        (lambda: q.analyze_python_code("x = 1", 3), "file_path"),
        (lambda: q.analyze_specific_method("a.py", 1.5), "method_name"),
        (lambda: q.send_async_job_request(**_job_args(headers={"a": 1})), "headers"),
        (lambda: q.send_async_job_request(**_job_args(headers={1: "a"})), "headers"),
        (lambda: q.send_async_job_request(**_job_args(headers=["a"])), "headers"),
        (lambda: q.send_async_job_request(**_job_args(submit_url=None)), "submit_url"),
        (lambda: q.send_async_job_request(**_job_args(dependency_content=1)), "dependency_content"),
    ],
)
def test_conversion_errors_name_the_parameter(call, param):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(f"argument '{param}': ")


def test_lone_surrogate_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        q.analyze_python_code("x = '\udc80'", None)
    with pytest.raises(UnicodeEncodeError):
        q.get_method_names("\udc80.py")


def test_str_subclass_is_accepted_and_keywords_work(tmp_path):
    path = tmp_path / "m.py"
    path.write_text("def test_a():\n    pass\n")
    assert q.get_method_names(StrSub(str(path))) == ["test_a"]
    assert q.count_test_methods(file_path=str(path)) == 1
    result = q.analyze_python_code(code=StrSub("x = 1\n"), file_path=StrSub("f.py"))
    assert result["metadata"]["file_path"] == "f.py"
    assert type(result["metadata"]["original_code"]) is str
    assert q.analyze_python_code("x = 1\n", None)["metadata"]["file_path"] == "string"


def test_get_machine_info_rejects_arguments():
    with pytest.raises(TypeError):
        q.get_machine_info(1)
