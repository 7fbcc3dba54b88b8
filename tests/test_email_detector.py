"""The e-mail step of the function record: its gate (decorators, name, body
calls), the EmailInfo record with its parameter records, and the body scan."""

import pytest

import quorvel_utils
from failing_reads import fail_last_read

EMAIL_INFO_KEYS = [
    "email_system", "email_type", "is_django_email", "is_flask_mail", "is_fastapi_mail", "is_sendgrid",
    "is_mailgun", "is_postmark", "is_aws_ses", "is_smtp", "is_template_email", "is_notification",
    "is_newsletter", "is_email_validation", "is_async_email", "has_attachments", "has_html_content",
    "has_email_queue", "has_recipient_params", "has_subject_params", "has_content_params",
    "has_template_params", "has_attachment_params", "email_params", "email_operations", "template_operations",
    "validation_operations", "queue_operations", "service_operations",
]


def function_record(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    (rec,) = result["functions"].values()
    return rec


def email_info(src):
    rec = function_record(src)
    assert rec["is_email"] is True
    return rec["email_info"]


def body(*lines, name="f"):
    return f"def {name}():\n" + "".join(f"    {line}\n" for line in lines)


@pytest.mark.parametrize("src, found", [
    # decorators: exact names, then substrings
    ("@mail.email_required()\ndef f(): pass\n", True),
    ("@require_email_confirmation\ndef f(): pass\n", True),
    ("@uses_cache\ndef f(): pass\n", True),  # contains "ses"
    ("@render_template_view\ndef f(): pass\n", True),
    ("@cached\ndef f(): pass\n", False),
    # names
    ("def send_welcome_email(): pass\n", True),
    ("def send_report(): pass\n", False),
    ("def email_user(): pass\n", True),
    ("def user_notification(): pass\n", True),
    ("def render_email_template(): pass\n", True),
    ("def verify_email_address(): pass\n", True),
    ("def process_incoming_mail(): pass\n", True),
    ("def handle_notification(): pass\n", True),
    ("def drain_email_queue(): pass\n", True),
    ("def process_cases(): pass\n", True),  # contains "ses"
    ("def notify(): pass\n", True),
    ("def notifier(): pass\n", False),
    ("def sender(): pass\n", False),
    # body calls and attributes
    (body("send_mail(subject, message, sender, [to])"), True),
    (body("server = smtplib.SMTP(host)"), True),
    (body("server.sendmail(a, b, msg)"), True),
    (body("n = mailer.sendmail_count"), True),
    (body("ok = email_validator.validate(x)"), True),
    (body("newsletter.publish()"), True),
    (body("mail_queue.put(m)"), True),
    (body("sg.send(message)"), False),  # "sg.send(" needs a parenthesis
    (body("render_template('email.html')"), False),
    (body("requests.post(url)"), False),
    (body("await fm.send_message(message)"), False),
    (body("if x:", "    pass", "else:", "    send_mail(a)"), True),
    (body("try:", "    pass", "except E:", "    send_mail(a)"), False),
    (body("for x in y:", "    pass", "else:", "    send_mail(a)"), True),
    (body("with conn:", "    send_mail(a)"), False),
])
def test_gate(src, found):
    rec = function_record(src)
    assert rec["is_email"] is found
    keys = list(rec)
    tail = keys[keys.index("is_job") + 1:keys.index("is_email") + 1]
    assert tail == (["email_info", "is_email"] if found else ["is_email"])


def test_sender_record():
    info = email_info("def send_welcome_email(user_email, subject, body):\n    pass\n")
    assert list(info) == EMAIL_INFO_KEYS
    assert info == {
        "email_system": "unknown", "email_type": "sender", "is_django_email": False, "is_flask_mail": False,
        "is_fastapi_mail": False, "is_sendgrid": False, "is_mailgun": False, "is_postmark": False,
        "is_aws_ses": False, "is_smtp": False, "is_template_email": False, "is_notification": False,
        "is_newsletter": False, "is_email_validation": False, "is_async_email": False, "has_attachments": False,
        "has_html_content": False, "has_email_queue": False, "has_recipient_params": True,
        "has_subject_params": True, "has_content_params": True, "has_template_params": False,
        "has_attachment_params": False,
        "email_params": [
            {"name": "user_email", "param_type": "recipient"},
            {"name": "subject", "param_type": "subject"},
            {"name": "body", "param_type": "content"},
        ],
        "email_operations": [], "template_operations": [], "validation_operations": [], "queue_operations": [],
        "service_operations": [],
    }


def test_parameter_records():
    info = email_info(
        "async def send_mail(self, total, photo_file, attachment_path, html_body, user_id, template_name,"
        " *to, cc=None):\n    pass\n")
    assert info["email_params"] == [
        {"name": "total", "param_type": "recipient"},
        {"name": "photo_file", "param_type": "recipient"},
        {"name": "attachment_path", "param_type": "attachment"},
        {"name": "html_body", "param_type": "content"},
        {"name": "user_id"},
        {"name": "template_name", "param_type": "template"},
    ]
    assert [list(p) for p in info["email_params"]][4] == ["name"]
    assert info["has_attachments"] is info["has_attachment_params"] is True
    assert info["has_html_content"] is True
    assert info["has_template_params"] is info["is_template_email"] is True
    assert info["is_async_email"] is True


@pytest.mark.parametrize("src, fields", [
    ("def process_cases(): pass\n", {"email_type": "processor"}),
    ("def notify_users(): pass\n", {"email_type": "notification", "is_notification": True}),
    ("def send_newsletter(): pass\n", {"email_type": "newsletter", "is_newsletter": True}),
    ("def send_template_notification(): pass\n",
     {"email_type": "notification", "is_notification": True, "is_template_email": False}),
    ("def render_email_template(): pass\n",
     {"email_type": "template", "is_template_email": True, "template_operations": []}),
    (body("render_template('welcome.html')", name="send_report_email"),
     {"email_type": "sender", "is_template_email": True, "template_operations": ["render_template"]}),
    ("def verify_email_address(): pass\n", {"email_type": "validation", "is_email_validation": True}),
    ("def drain_email_queue(): pass\n", {"email_type": "queue", "has_email_queue": True}),
    ("def unsubscription_mail(): pass\n", {"email_type": "newsletter", "is_newsletter": True}),
    # decorator rows: the first row that holds, and the last decorator names the system
    ("@template_notification\ndef f(): pass\n",
     {"is_template_email": True, "is_notification": False, "email_system": "unknown"}),
    ("@mail.email_required()\ndef f(): pass\n",
     {"email_system": "django", "is_django_email": True, "is_email_validation": True}),
    ("@sendgrid_hook\n@smtp_hook\ndef f(): pass\n",
     {"email_system": "smtp", "is_sendgrid": True, "is_smtp": True}),
    ("@uses_cache\ndef f(): pass\n", {"email_system": "aws-ses", "is_aws_ses": True}),
])
def test_name_and_decorator_rules(src, fields):
    info = email_info(src)
    for field, value in fields.items():
        assert info[field] == value, field


@pytest.mark.parametrize("lines, fields", [
    (["send_mail(subject, message, sender, [to])"],
     {"email_system": "django", "is_django_email": True, "email_operations": ["send_mail"]}),
    (["server = smtplib.SMTP(host)"], {"email_system": "smtp", "is_smtp": True}),
    (["server.sendmail(a, b, msg)"], {"email_system": "unknown", "email_operations": []}),
    (["sg.send(message)"],
     {"email_system": "sendgrid", "email_operations": ["sg.send"], "service_operations": ["sg.send"]}),
    (["ses = boto3.client('ses')"], {"email_system": "aws-ses", "service_operations": ["boto3.client"]}),
    (["mailgun.messages.create(x)"], {"email_system": "mailgun", "is_mailgun": True}),
    (["requests.post(url)"], {"email_system": "unknown", "email_operations": []}),
    # the first group that holds applies
    (["mail.send_mail(x)"], {"email_system": "django", "is_flask_mail": False}),
    (["sendgrid.mail.send(x)"], {"email_system": "flask-mail", "is_sendgrid": False}),
    # the last body call names the system; flags add up
    (["sg.send(m)", "server = smtplib.SMTP(h)"],
     {"email_system": "smtp", "is_sendgrid": True, "is_smtp": True, "service_operations": ["sg.send"]}),
    # the pattern tests are independent of the groups and of each other
    (["ok = validate_email(addr)"], {"validation_operations": ["validate_email"], "is_email_validation": True}),
    (["email_queue.put(m)", "email_queue.put(m)"],
     {"queue_operations": ["email_queue.put", "email_queue.put"], "has_email_queue": True}),
    (["build_html(x)"], {"has_html_content": True, "email_operations": []}),
    (["msg.attach(part)"], {"has_attachments": True, "email_operations": []}),
    (["flask_mail.render_template(x)"],
     {"email_system": "flask-mail", "template_operations": ["flask_mail.render_template"]}),
    # statement values only, and calls only; handlers are not walked
    (["await fm.send_message(message)", "x = sg.send", "print(sg.send(m))"], {"email_operations": []}),
    (["try:", "    pass", "except E:", "    send_mail(a)", "else:", "    sg.send(m)"],
     {"email_operations": ["sg.send"]}),
])
def test_body_calls(lines, fields):
    info = email_info(body(*lines, name="send_email"))
    for field, value in fields.items():
        assert info[field] == value, field


@pytest.mark.parametrize("error, propagates", [(ValueError, False), (KeyboardInterrupt, True)])
def test_unreadable_branch_is_passed_over(monkeypatch, error, propagates):
    # The gate's walk reads an if statement's "orelse" last of all the walkers;
    # a failed read there skips that branch and the walk goes on.
    src = "def f():\n    if x:\n        pass\n    else:\n        send_mail(a)\n    server.sendmail(a)\n"
    full = quorvel_utils.analyze_python_code(src, None)["functions"]["f"]["email_info"]
    assert full["email_operations"] == ["send_mail"]
    fail_last_read(monkeypatch, src, "orelse", error)
    if propagates:
        with pytest.raises(error):
            quorvel_utils.analyze_python_code(src, None)
    else:
        rec = quorvel_utils.analyze_python_code(src, None)["functions"]["f"]
        assert rec["is_email"] is True
        assert rec["email_info"]["email_operations"] == []
