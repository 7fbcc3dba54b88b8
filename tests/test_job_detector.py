"""The background-job step of the function record: its gate (decorators,
name, body calls), the JobInfo record and the body scan."""

import pytest

import quorvel_utils
from failing_reads import fail_last_read

JOB_INFO_KEYS = [
    "job_system", "job_type", "is_celery_task", "is_rq_job", "is_dramatiq_actor", "is_scheduled_job",
    "is_periodic_task", "is_async_job", "is_ray_task", "is_dask_task", "is_prefect_flow", "is_airflow_dag",
    "has_retry_logic", "has_queue_operations", "has_error_handling", "has_job_chaining", "has_self_param",
    "has_context_param", "has_queue_param", "has_job_param", "job_params", "task_options",
    "job_operations", "queue_operations", "retry_patterns", "error_handling_patterns", "chaining_patterns",
]


def function_record(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    (rec,) = result["functions"].values()
    return rec


def job_info(src):
    rec = function_record(src)
    assert rec["is_job"] is True
    return rec["job_info"]


def body(*lines):
    return "def f():\n" + "".join(f"    {line}\n" for line in lines)


@pytest.mark.parametrize("src, found", [
    # decorators: exact names, then substrings
    ("@app.task(bind=True)\ndef f(): pass\n", True),
    ("@dramatiq.actor\ndef f(): pass\n", True),
    ("@interval\ndef f(): pass\n", True),
    ("@my_background_hook\ndef f(): pass\n", True),
    ("@rq_worker\ndef f(): pass\n", True),
    ("@staticmethod\ndef f(): pass\n", False),
    # names
    ("def async_main(): pass\n", True),
    ("def process_payments(): pass\n", True),
    ("def nightly_job(): pass\n", True),
    ("def on_message_handler(): pass\n", True),
    ("def read_parquet(): pass\n", True),  # contains "rq"
    ("def run(): pass\n", True),
    ("def perform(): pass\n", True),
    ("def runner(): pass\n", False),
    ("def handler(): pass\n", False),
    ("def tasks(): pass\n", False),
    ("def compute(): pass\n", False),
    # body calls and attributes
    (body("queue.put(item)"), True),
    (body("x = job.status"), True),
    (body("n = ctx.job_try"), True),
    (body("scheduler.start()"), True),
    (body("asyncio.run(main())"), True),  # "async" with "run"
    (body("my_task.delay(42)"), False),  # the marker needs a parenthesis
    (body("result = ray.get(futures)"), False),
    (body("q.enqueue(f)"), True),  # "queue" with "enqueue"
    (body("if x:", "    pass", "else:", "    queue.put(item)"), True),
    (body("try:", "    pass", "except E:", "    pass", "else:", "    queue.put(item)"), True),
    (body("try:", "    pass", "except E:", "    queue.put(item)"), False),
    (body("with lock:", "    queue.put(item)"), False),
    (body("await queue.put(item)"), False),
    (body("print(queue.put(item))"), False),
])
def test_gate(src, found):
    rec = function_record(src)
    assert rec["is_job"] is found
    keys = list(rec)
    assert ("job_info" in keys) is found
    if found:
        assert keys.index("job_info") == keys.index("is_job") - 1


def test_celery_task_record():
    info = job_info("@app.task(bind=True)\ndef send_report(self, user_id):\n    pass\n")
    assert list(info) == JOB_INFO_KEYS
    assert info == {
        "job_system": "celery", "job_type": "celery_task", "is_celery_task": True, "is_rq_job": False,
        "is_dramatiq_actor": False, "is_scheduled_job": False, "is_periodic_task": False, "is_async_job": False,
        "is_ray_task": False, "is_dask_task": False, "is_prefect_flow": False, "is_airflow_dag": False,
        "has_retry_logic": False, "has_queue_operations": False, "has_error_handling": False,
        "has_job_chaining": False, "has_self_param": True, "has_context_param": False, "has_queue_param": False,
        "has_job_param": False, "job_params": ["user_id"], "task_options": {}, "job_operations": [],
        "queue_operations": [], "retry_patterns": [], "error_handling_patterns": [], "chaining_patterns": [],
    }


@pytest.mark.parametrize("src, fields", [
    # the name rules write the type first, decorators overwrite it
    ("@shared_task\ndef cleanup_task(): pass\n",
     {"job_type": "shared_task", "job_system": "celery", "is_celery_task": True}),
    ("def process_payments(): pass\n", {"job_type": "processor", "job_system": "unknown"}),
    ("def run(): pass\n", {"job_type": "unknown", "job_system": "unknown"}),
    ("def nightly_cron_job(): pass\n", {"job_type": "cron_job", "is_scheduled_job": True}),
    ("def periodic_task_runner(): pass\n", {"job_type": "periodic_task", "is_periodic_task": True}),
    ("def scheduled_task_x(): pass\n", {"job_type": "scheduled_job", "is_scheduled_job": True}),
    ("def queue_items(): pass\n", {"job_type": "queue", "has_queue_operations": True, "queue_operations": []}),
    ("def queue_worker(): pass\n", {"job_type": "worker", "has_queue_operations": False}),
    ("def async_main(): pass\n", {"job_type": "async", "is_async_job": True}),
    ("async def fetch(): queue.put(x)\n", {"job_type": "unknown", "is_async_job": True}),
    # decorator rows
    ("@arq_worker\ndef f(): pass\n", {"job_system": "arq", "is_async_job": True, "is_rq_job": False}),
    ("@rq_worker\ndef f(): pass\n", {"job_system": "rq", "is_rq_job": True, "is_async_job": False}),
    ("@huey.task()\ndef f(): pass\n", {"job_system": "celery", "job_type": "celery_task"}),
    ("@schedule\ndef f(): pass\n", {"job_system": "django-q", "job_type": "scheduled_task"}),
    ("@cron_job\ndef f(): pass\n", {"job_system": "arq", "job_type": "arq_cron", "is_async_job": True}),
    ("@my_cron_hook\ndef f(): pass\n", {"job_system": "unknown", "is_scheduled_job": True}),
    # a later decorator overwrites the texts; flags add up
    ("@cron\n@periodic_task\ndef f(): pass\n",
     {"job_system": "celery", "job_type": "periodic_task", "is_scheduled_job": True, "is_periodic_task": True,
      "is_celery_task": True}),
    # parameters: first row only; all but self are listed
    ("def run(self, ctx, queue_name, task_ctx, job_id, other): pass\n",
     {"has_self_param": True, "has_context_param": True, "has_queue_param": True, "has_job_param": True,
      "job_params": ["ctx", "queue_name", "task_ctx", "job_id", "other"]}),
    ("def run(task_ctx, *jobs, queue=None, **kw): pass\n",
     {"has_context_param": True, "has_job_param": False, "has_queue_param": False, "job_params": ["task_ctx"]}),
])
def test_name_decorator_and_parameter_rules(src, fields):
    info = job_info(src)
    for field, value in fields.items():
        assert info[field] == value, field


@pytest.mark.parametrize("lines, fields", [
    (["result = ray.get(futures)"], {"job_system": "ray", "is_ray_task": True, "job_operations": ["ray.get"]}),
    (["client.submit(work)"], {"job_system": "dask", "is_dask_task": True}),
    (["flow.run()", "task.submit(x)"], {"job_system": "prefect", "job_operations": ["flow.run", "task.submit"]}),
    (["d = airflow.models.DAG('x')"], {"job_system": "airflow", "is_airflow_dag": True}),
    # the first group that holds applies
    (["airflow.client.submit(x)"], {"job_system": "dask", "is_dask_task": True, "is_airflow_dag": False}),
    # the last body call names the system; flags add up
    (["ray.get(a)", "client.map(f, xs)"], {"job_system": "dask", "is_ray_task": True, "is_dask_task": True}),
    # markers with a parenthesis never match: these groups stay silent
    (["my_task.delay(42)", "q.enqueue(f)"],
     {"job_system": "unknown", "is_celery_task": False, "is_rq_job": False, "job_operations": [],
      "queue_operations": ["q.enqueue"], "has_queue_operations": True}),
    (["queue.put(item)"], {"queue_operations": ["queue.put"], "has_queue_operations": True}),
    # the pattern tests are independent of the groups and of each other
    (["ray.get_queue(x)"], {"job_operations": ["ray.get_queue"], "queue_operations": ["ray.get_queue"]}),
    (["job.retry_on_exception()"],
     {"retry_patterns": ["job.retry_on_exception"], "error_handling_patterns": ["job.retry_on_exception"],
      "has_retry_logic": True, "has_error_handling": True}),
    (["workflow.chain(a, b)", "celery.group(c)"],
     {"chaining_patterns": ["workflow.chain", "celery.group"], "has_job_chaining": True}),
    (["raise_alert()", "raise_alert()"], {"error_handling_patterns": ["raise_alert", "raise_alert"]}),
    # statement values only, and calls only
    (["await client.submit(work)", "x = ray.remote", "print(ray.get(x))"], {"job_operations": []}),
])
def test_body_calls(lines, fields):
    info = job_info("def run():\n" + "".join(f"    {line}\n" for line in lines))
    for field, value in fields.items():
        assert info[field] == value, field


def test_try_statements():
    src = (
        "def run():\n"
        "    try:\n"
        "        raise_alert()\n"
        "        try:\n"
        "            pass\n"
        "        except E:\n"
        "            pass\n"
        "    except E:\n"
        "        raise_error()\n"
        "    else:\n"
        "        raise_else()\n"
        "    finally:\n"
        "        raise_finally()\n"
        "    try:\n"
        "        pass\n"
        "    finally:\n"
        "        pass\n"
        "    if x:\n"
        "        pass\n"
        "    else:\n"
        "        raise_if_else()\n"
    )
    info = job_info(src)
    assert info["error_handling_patterns"] == ["try_except", "raise_alert", "try_except", "raise_if_else"]
    assert info["has_error_handling"] is True


@pytest.mark.parametrize("error, propagates", [(ValueError, False), (KeyboardInterrupt, True)])
def test_unreadable_handlers_are_passed_over(monkeypatch, error, propagates):
    # The record scan reads a try's handlers last of all the walkers.
    src = "def run_job():\n    try:\n        queue.put(1)\n    except E:\n        pass\n"
    fail_last_read(monkeypatch, src, "handlers", error)
    if propagates:
        with pytest.raises(error):
            quorvel_utils.analyze_python_code(src, None)
    else:
        info = quorvel_utils.analyze_python_code(src, None)["functions"]["run_job"]["job_info"]
        assert info["error_handling_patterns"] == []
        assert info["queue_operations"] == ["queue.put"]


def test_methods_are_not_examined():
    result = quorvel_utils.analyze_python_code("class C:\n    def run(self):\n        queue.put(1)\n", None)
    method = result["classes"]["C"]["methods"]["run"]
    assert "is_job" not in method and "job_info" not in method
