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


SUB_INTERPRETER_SCRIPT = textwrap.dedent(
    """
    import sys
    import quorvel_utils

    def import_error(isolated):
        # 3.13 renamed the module and reports a failure as a returned value.
        if sys.version_info >= (3, 13):
            import _interpreters
            interp = _interpreters.create("isolated" if isolated else "legacy")
            try:
                failure = _interpreters.run_string(interp, "import quorvel_utils")
                return failure.formatted if failure else "imported"
            finally:
                _interpreters.destroy(interp)
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=isolated)
        try:
            interpreters.run_string(interp, "import quorvel_utils")
            return "imported"
        except interpreters.RunFailedError as exc:
            return str(exc)
        finally:
            interpreters.destroy(interp)

    print(import_error(isolated=False))
    print(import_error(isolated=True))
    """
)
OWN_REFUSAL = "quorvel_utils does not support sub-interpreters: it is already loaded in another interpreter of this process"
# From 3.12 the host itself refuses a single-phase module in an interpreter with its own GIL.
HOST_REFUSAL = "module quorvel_utils does not support loading in subinterpreters"


def test_sub_interpreter_import_is_refused():
    out = subprocess.run([sys.executable, "-c", SUB_INTERPRETER_SCRIPT], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    shared_gil, own_gil = out.stdout.splitlines()
    assert "ImportError" in shared_gil and OWN_REFUSAL in shared_gil
    expected = HOST_REFUSAL if sys.version_info >= (3, 12) else OWN_REFUSAL
    assert "ImportError" in own_gil and expected in own_gil
