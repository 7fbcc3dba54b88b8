"""What the module shows after import."""
import inspect
import subprocess
import sys
import textwrap

import quorvel_utils as q

FUNCTIONS = ["send_async_job_request", "get_method_names", "get_machine_info", "analyze_python_file",
             "analyze_python_code", "analyze_specific_method", "count_test_methods"]


def test_all_and_attributes():
    assert q.__all__ == FUNCTIONS + ["__version__", "__author__", "__doc__"]
    assert q.__version__ == "0.2.0"
    assert q.__doc__ == "Fast Python AST analyzer for static analysis and test generation"
    assert isinstance(q.__author__, str) and len(q.__author__) == 21
    for name in FUNCTIONS:
        fn = getattr(q, name)
        assert fn.__name__ == name
        assert fn.__module__ == "quorvel_utils"


def test_docstrings_and_signatures():
    assert q.send_async_job_request.__doc__ is None
    assert q.get_method_names.__doc__ == "Get method names from a Python file"
    assert q.get_machine_info.__doc__ == "Get comprehensive machine information"
    assert q.analyze_python_file.__doc__ == "Analyze a Python file and return comprehensive analysis"
    assert q.analyze_python_code.__doc__ == "Analyze Python code from string"
    assert q.analyze_specific_method.__doc__ == "Analyze a specific method in a file"
    assert q.count_test_methods.__doc__ == "Count test methods in a file"
    assert q.get_method_names.__text_signature__ == "(file_path)"
    assert str(inspect.signature(q.analyze_specific_method)) == "(file_path, method_name)"
    assert str(inspect.signature(q.get_machine_info)) == "()"
    assert list(inspect.signature(q.send_async_job_request).parameters) == [
        "submit_url", "_status_url_template", "headers", "file_path", "method", "user_config",
        "dependency_content", "dependency_filename", "_progress_callback"]


def test_import_starts_no_thread_and_reimport_gives_same_object():
    script = textwrap.dedent(
        """
        import os, sys, threading
        os.environ["SSL_VERIFY"] = "false"
        os.environ["SENTRY_ENVIRONMENT"] = "test"
        os.environ["HTTPS_PROXY"] = "http://127.0.0.1:9"
        before = threading.active_count()
        tasks_before = set(os.listdir("/proc/self/task"))
        import quorvel_utils as first
        assert threading.active_count() == before
        assert set(os.listdir("/proc/self/task")) == tasks_before, "native thread left running"
        del sys.modules["quorvel_utils"]
        import quorvel_utils as second
        assert second is first
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_sub_interpreter_import_is_refused():
    script = textwrap.dedent(
        """
        import quorvel_utils
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import quorvel_utils")
        except Exception as exc:
            print(type(exc).__name__, exc)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout
