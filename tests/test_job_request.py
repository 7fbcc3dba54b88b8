"""The job request against local servers: wire form, statuses, replies,
redirects, TLS trust and proxies from the environment."""
import base64
import http.client
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import zlib

import pytest

import hook_modules

hooks = hook_modules.or_skip("_quorvel_testhooks_http")

FIXTURES = pathlib.Path(__file__).parent / "fixtures"
PROXY_VARIABLES = ["ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                   "all_proxy", "http_proxy", "https_proxy", "no_proxy", "REQUEST_METHOD"]
PAYLOAD = '{"method":"f","text":"tab\\t quote\\" é ü 日本"}'


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in PROXY_VARIABLES + ["SSL_CERT_FILE", "SSL_CERT_DIR"]:
        monkeypatch.delenv(name, raising=False)


def make_cert(directory, name, host_names):
    cert, key = directory / f"{name}.pem", directory / f"{name}.key"
    san = ",".join(host_names)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=quorvel test",
         "-addext", f"subjectAltName={san}"],
        check=True, capture_output=True, timeout=30)
    return cert, key


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("certs")
    good = make_cert(directory, "good", ["DNS:localhost", "IP:127.0.0.1"])
    wrong = make_cert(directory, "wrong", ["DNS:elsewhere.invalid"])
    # A hashed directory, as SSL_CERT_DIR wants it.
    hashed = directory / "hashed"
    hashed.mkdir()
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(good[0])],
                            check=True, capture_output=True, text=True, timeout=30).stdout.strip()
    shutil.copy(good[0], hashed / f"{digest}.0")
    both = directory / "both.pem"
    both.write_bytes(good[0].read_bytes() + wrong[0].read_bytes())
    return {"good": good, "wrong": wrong, "dir": hashed, "both": both}


class Servers:
    def __init__(self, ports):
        self.ports = ports

    def url(self, path, kind="http", host="127.0.0.1"):
        scheme = "http" if kind == "http" else "https"
        return f"{scheme}://{host}:{self.ports[kind]}{path}"

    @property
    def proxy(self):
        return f"http://127.0.0.1:{self.ports['proxy']}"

    @property
    def auth_proxy(self):
        """The proxy that answers 407 without AUTH_PROXY_CREDENTIALS."""
        return f"http://127.0.0.1:{self.ports['auth_proxy']}"

    def _get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.ports["http"], timeout=15)
        try:
            conn.request("GET", path)
            return conn.getresponse().read()
        finally:
            conn.close()

    def log(self):
        """What the servers and the proxy saw since the last look."""
        return json.loads(self._get("/_log"))

    def release(self):
        """Releases the request waiting in /wait, once one waits."""
        for _ in range(1000):
            if self._get("/_release") == b"1":
                return
            time.sleep(0.01)


@pytest.fixture(scope="module")
def servers(certs):
    args = [str(p) for p in (*certs["good"], *certs["wrong"])]
    proc = subprocess.Popen([sys.executable, str(FIXTURES / "job_servers.py"), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ports = json.loads(proc.stdout.readline())
        yield Servers(ports)
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def srv(servers):
    servers.log()  # start from an empty log
    return servers


@pytest.fixture
def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(url, headers=None, body=PAYLOAD):
    return hooks.post_job(url, headers, body)


def ok(job_id):
    return {"success": True, "job_id": job_id}


def failed(result, prefix):
    assert list(result) == ["success", "error"] and result["success"] is False, result
    assert result["error"].startswith(prefix), result
    return result["error"]


def header_values(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def body_of(request):
    return base64.b64decode(request["body"])


def as_received(text):
    """A header value as the test server's latin-1 reading shows its UTF-8 bytes."""
    return text.encode().decode("latin-1")


# ---------------------------------------------------------------------------
# The request on the wire


@pytest.mark.parametrize("payload", [PAYLOAD, json.dumps({"blob": os.urandom(1 << 20).hex()})],
                         ids=["small", "large"])
def test_posts_zlib_payload_with_fixed_headers(srv, payload):
    result = post(srv.url("/job/abc"), None, payload)
    assert result == ok("abc") and list(result) == ["success", "job_id"]
    [request] = srv.log()["requests"]
    assert request["method"] == "POST"
    body = body_of(request)
    assert body[:2] == b"\x78\x9c"  # zlib stream at the default level 6
    assert zlib.decompress(body) == payload.encode()
    assert header_values(request, "Content-Length") == [str(len(body))]
    assert header_values(request, "Content-Encoding") == ["deflate"]
    assert header_values(request, "Content-Type") == ["application/gzip"]
    assert header_values(request, "Accept") == ["*/*"]
    assert header_values(request, "Expect") == []


# Bodies of every kind: empty, one byte, source-like text, bytes that do not
# compress (deflate stores them), and hex of several pieces.
BODIES = {
    "empty": b"",
    "one byte": b"x",
    "source": "".join(f"def f{i}(a):\n    return {{'k{i}': [a, {i * 7919 % 1000}]}}\n"
                      for i in range(20000)).encode(),
    "random": random.Random(7).randbytes(300_000),
    "large hex": random.Random(8).randbytes(1 << 20).hex().encode(),
}
PIECE = 256 << 10  # the piece the job compresses at a time


@pytest.mark.parametrize("piece", [1, 7, 4096, PIECE, 1 << 30])
@pytest.mark.parametrize("body", BODIES)
def test_payload_compressed_in_pieces_is_compress2s_byte_for_byte(body, piece):
    data = BODIES[body]
    sent, asks = hooks.compress_payload(data, piece)
    assert sent == hooks.compress2(data)
    assert zlib.decompress(sent) == data
    assert asks >= 1  # once after the last piece, whatever came before


@pytest.mark.parametrize("body, piece", [("one byte", PIECE), ("large hex", 1 << 30), ("large hex", PIECE)])
def test_compression_ends_when_told_to_stop(body, piece):
    # Asked first after the first piece (which is the last one here, in
    # the first two cases): a stop there leaves the rest uncompressed.
    assert hooks.compress_payload(BODIES[body], piece, stop_at_ask=1) == (None, 1)


@pytest.mark.parametrize("caller, name, values", [
    ({"Content-Type": "text/plain"}, "Content-Type", ["application/gzip"]),
    ({"Content-Type": "replaced\nunseen"}, "Content-Type", ["application/gzip"]),
    ({"content-type": "text/plain"}, "Content-Type", ["application/gzip", "text/plain"]),
    ({"Content-Encoding": "gzip"}, "Content-Encoding", ["deflate"]),
    ({"Accept": "application/json"}, "Accept", ["application/json"]),
    ({"accept": "text/x-job"}, "Accept", ["text/x-job"]),
    ({"X-Token": "t é\tz"}, "X-Token", [as_received("t é\tz")]),
    ({"X-Empty": ""}, "X-Empty", [""]),
    ({"Content-Length": "5"}, "Content-Length", None),  # the body's own length is sent
])
def test_caller_headers(srv, caller, name, values):
    assert post(srv.url("/job/h"), list(caller.items())) == ok("h")
    [request] = srv.log()["requests"]
    if values is None:
        values = [str(len(body_of(request)))]
    assert sorted(header_values(request, name)) == sorted(values)


def test_caller_headers_all_sent_in_order(srv):
    caller = [("X-One", "1"), ("Authorization", "Bearer t"), ("X-Two", "2")]
    assert post(srv.url("/job/o"), caller) == ok("o")
    [request] = srv.log()["requests"]
    sent = [(k, v) for k, v in request["headers"] if k in ("X-One", "Authorization", "X-Two")]
    assert sent == caller


@pytest.mark.parametrize("name, value", [
    ("Bad Name", "x"), ("", "x"), ("Nämé", "x"), ("X:Y", "x"), ("X\r\nInjected", "1"),
    ("X-Value", "a\r\nX-Injected: 1"), ("X-Value", "a\nb"), ("X-Value", "nul\x00"), ("X-Value", "del\x7f"),
])
def test_invalid_headers_fail_before_sending(srv, name, value):
    result = post(srv.url("/job/never"), [("X-Fine", "1"), (name, value)])
    failed(result, "Request failed: ")
    assert srv.log()["requests"] == []


# ---------------------------------------------------------------------------
# Status and reply


def reply_url(srv, status, body=b"", content_type="application/json"):
    query = f"status={status}&body={body.hex()}"
    if content_type is not None:
        query += "&ct=" + content_type.replace(" ", "%20").replace(";", "%3B").replace("=", "%3D")
    return srv.url("/reply?" + query)


@pytest.mark.parametrize("status, body, error", [
    (404, b'{"job_id": "x"}', "HTTP error: 404 Not Found"),
    (500, b'{"job_id": "x"}', "HTTP error: 500 Internal Server Error"),
    (503, b"", "HTTP error: 503 Service Unavailable"),
    (418, b"", "HTTP error: 418 I'm a teapot"),
    (599, b"", "HTTP error: 599 <unknown status code>"),
    (300, b"", "HTTP error: 300 Multiple Choices"),
    (302, b"", "HTTP error: 302 Found"),  # no Location: nothing to follow
    (600, b"", "HTTP error: 600 <unknown status code>"),
])
def test_status_outside_2xx(srv, status, body, error):
    result = post(reply_url(srv, status, body))
    assert failed(result, "HTTP error: ") == error


JOB_OK = b'Content-Length: 16\r\n\r\n{"job_id": "ok"}'


@pytest.mark.parametrize("reply, outcome", [
    # The code is read as common HTTP clients read it.
    (b"HTTP/1.1  200 OK\r\n" + JOB_OK, "ok"),
    (b"HTTP/1.1  404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP error: 404 Not Found"),
    (b"HTTP/1.1 200\r\n" + JOB_OK, "ok"),
    (b"http/1.1 201 Created\r\n" + JOB_OK, "ok"),
    (b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\n" + JOB_OK, "ok"),
    (b"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n",
     "HTTP error: 500 Internal Server Error"),
    # A status line that cannot be read gives no made-up status.
    (b"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", "Failed to read response: the reply's status line"),
    (b"HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", "Failed to read response: the reply's status line"),
    (b"HTTP/1.1 abc OK\r\n\r\n", "Failed to read response: the reply's status line"),
    (b"HELLO THERE\r\n\r\n", "Failed to read response: the reply's status line"),
    # Closed before the blank line that ends the head.
    (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
     "Request failed: the connection closed before the reply headers ended"),
    (b"HTTP/1.1 200 OK\r\n", "Request failed: the connection closed before the reply headers ended"),
    (b"HTTP/1.1 100 Continue\r\n\r\n", "Request failed: the connection closed before the reply headers ended"),
    (b"", "Request failed: Empty reply from server"),
    # One header line over the client's limit.
    (b"HTTP/1.1 200 OK\r\nX-Big: PAD\r\n" + JOB_OK,
     "Request failed: a reply header line is larger than the HTTP client accepts"),
], ids=lambda v: repr(v[:40]) if isinstance(v, bytes) else None)
def test_odd_replies(srv, reply, outcome):
    result = post(srv.url(f"/raw?pad=200000&hex={reply.hex()}"))
    if outcome == "ok":
        assert result == ok("ok")
    else:
        assert result["success"] is False and result["error"].startswith(outcome), result
        assert "No error" not in result["error"] and "Out of memory" not in result["error"]


def test_request_headers_over_the_client_limit(srv):
    result = post(srv.url("/job/never"), [("X-Big", "a" * (1 << 20))])
    assert failed(result, "Request failed: ") == "Request failed: the request headers are larger than the HTTP client accepts"
    assert srv.log()["requests"] == []


@pytest.mark.parametrize("status", [200, 201, 202, 299])
def test_any_2xx_is_read(srv, status):
    assert post(reply_url(srv, status, b'{"job_id": "abc"}')) == ok("abc")


@pytest.mark.parametrize("reply, job_id", [
    ('{"job_id": 42}', "42"),
    ('{"job_id": -7}', "-7"),
    ('{"job_id": 42.5}', "42.5"),
    ('{"job_id": 12.0}', "12.0"),
    ('{"job_id": 1e16}', "1e16"),
    ('{"job_id": 1e15}', "1000000000000000.0"),
    ('{"job_id": 0.00001}', "0.00001"),
    ('{"job_id": 1.5e-7}', "1.5e-7"),
    ('{"job_id": 0.0}', "0.0"),
    ('{"job_id": 123456789012345678901234567890}', "1.2345678901234568e29"),
    ('{"job_id": 18446744073709551615}', "18446744073709551615"),
    ('{"job_id": -9223372036854775808}', "-9223372036854775808"),
    ('{"job_id": ""}', ""),
    ('{"job_id": "a\\u00e9\\ud83d\\ude00"}', "aé\U0001F600"),
    ('{"job_id": "first", "job_id": "last"}', "last"),
    (' \t\r\n{"job_id": "spaced"} \n', "spaced"),
    ('{"job_id": "x", "nested": ' + "[" * 127 + "]" * 127 + "}", "x"),
], ids=lambda v: v[:40])
def test_job_id_from_reply(srv, reply, job_id):
    assert post(reply_url(srv, 200, reply.encode())) == ok(job_id)


@pytest.mark.parametrize("reply, keys", [
    ('{"status": "queued", "id": 1}', '["id", "status"]'),
    ('{"job_id": null, "b": 1}', '["b", "job_id"]'),
    ('{"job_id": true}', '["job_id"]'),
    ('{"job_id": [1]}', '["job_id"]'),
    ('{"job_id": {"id": 1}}', '["job_id"]'),
    ('{}', "[]"),
    ("[1, 2]", "[]"),
    ('"job_id"', "[]"),
    ("7", "[]"),
    ("[" * 128 + "]" * 128, "[]"),
    ('{"Z": 1, "a": 2, "é": 3, "_": 4}', '["Z", "_", "a", "é"]'),
    ('{"q\\"uote": 1, "back\\\\slash": 2, "t\\tr\\rn\\n": 3}', '["back\\\\slash", "q\\"uote", "t\\tr\\rn\\n"]'),
    ('{"\\u0001\\u001f\\u007f\\u0085\\u0000": 1}', '["\\u{1}\\u{1f}\\u{7f}\\u{85}\\u{0}"]'),
], ids=lambda v: v[:40])
def test_reply_without_job_id_lists_keys(srv, reply, keys):
    result = post(reply_url(srv, 200, reply.encode()))
    assert failed(result, "No job_id") == "No job_id in response. Available keys: " + keys


@pytest.mark.parametrize("reply", [
    b"not json", b"", b'{"job_id": 1}{"job_id": 2}', b'{"job_id": 1} x', b'\x0c{"job_id": 1}',
    b'{"job_id": 1e400}', b"\xef\xbb\xbf\xef\xbb\xbf{}", b'{"job_id": "\\ud800"}',
    b"[" * 129 + b"]" * 129, b'{"a": ' + b"{" * 128 + b"}" * 128 + b"}",
    "é".encode(),  # the parser quotes a lone lead byte of it
], ids=lambda reply: repr(reply[:20]))
def test_unparsable_reply(srv, reply):
    failed(post(reply_url(srv, 200, reply)), "Failed to parse JSON: ")


def test_very_deep_reply(srv):
    error = failed(post(srv.url("/deep?n=1000000")), "Failed to parse JSON: ")
    assert "128" in error


@pytest.mark.parametrize("content_type, body, job_id", [
    ("application/json; charset=iso-8859-1", b"\xef\xbb\xbf" + '{"job_id": "é"}'.encode(), "é"),
    ("application/json; charset=utf-16le", '{"job_id": "ü"}'.encode("utf-16-le"), "ü"),
    ("application/json; charset=utf-16be", b"\xff\xfe" + '{"job_id": "ü"}'.encode("utf-16-le"), "ü"),
    ('application/json;charset="Shift_JIS"', '{"job_id": "日本"}'.encode("shift_jis"), "日本"),
    ("application/json; charset=windows-1252", b'{"job_id": "\x80"}', "€"),
    (None, b'{"job_id": "\xff"}', "\ufffd"),
    ("text/plain ; charset=latin1", b'{"job_id": "\xe9"}', "\ufffd"),  # malformed: UTF-8
    ("application/json; charset=no-such-set", b'{"job_id": "\xe9"}', "\ufffd"),
])
def test_reply_charset(srv, content_type, body, job_id):
    assert post(reply_url(srv, 200, body, content_type)) == ok(job_id)


def test_replacement_charset_reply_is_no_json(srv):
    url = reply_url(srv, 200, b'{"job_id": "x"}', "application/json; charset=iso-2022-kr")
    failed(post(url), "Failed to parse JSON: ")


@pytest.mark.parametrize("path", ["/truncated", "/chunked_cut", "/declared_huge",
                                  f"/stream?size={64 * 2**20 + 1}"])
def test_incomplete_or_oversized_body(srv, path):
    error = failed(post(srv.url(path)), "Failed to read response: ")
    if "huge" in path or "stream" in path:
        assert "64 MiB" in error


def test_body_of_exactly_the_limit_is_read(srv):
    assert post(srv.url(f"/stream?size={64 * 2**20}")) == ok("streamed")


@pytest.mark.parametrize("url", ["not a url", "ftp://127.0.0.1/job", "mailto:jobs@example.invalid",
                                 "http://", "file:///etc/passwd", ""])
def test_invalid_url(url):
    failed(post(url), "Request failed: ")


def test_unreachable_server(closed_port):
    failed(post(f"http://127.0.0.1:{closed_port}/job/x"), "Request failed: ")


# ---------------------------------------------------------------------------
# Redirects


def redirect(srv, code, to, kind="http"):
    return srv.url(f"/redirect?code={code}&to=" + to.replace(":", "%3A").replace("/", "%2F").replace("?", "%3F"), kind)


@pytest.mark.parametrize("code", [301, 302, 303])
def test_redirect_to_get_drops_payload(srv, code):
    caller = [("X-Custom", "kept"), ("content-type", "text/plain")]
    assert post(redirect(srv, code, "/job/moved"), caller) == ok("moved")
    first, second = srv.log()["requests"]
    assert first["method"] == "POST" and zlib.decompress(body_of(first)) == PAYLOAD.encode()
    assert second["method"] == "GET" and second["path"] == "/job/moved"
    assert body_of(second) == b""
    for name in ("Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"):
        assert header_values(second, name) == []
    assert header_values(second, "X-Custom") == ["kept"]


@pytest.mark.parametrize("code", [307, 308])
def test_redirect_repeats_post(srv, code):
    caller = [("X-Custom", "kept"), ("Authorization", "Bearer same-origin")]
    assert post(redirect(srv, code, srv.url("/job/again")), caller) == ok("again")
    first, second = srv.log()["requests"]
    assert second["method"] == "POST" and body_of(second) == body_of(first)
    for name in ("Content-Type", "Content-Encoding", "X-Custom", "Authorization"):
        assert header_values(second, name) == header_values(first, name) != []


@pytest.mark.parametrize("code", [302, 307])
def test_redirect_to_other_origin_drops_credentials(srv, code):
    caller = [("Authorization", "Bearer secret"), ("Cookie", "s=1"), ("Proxy-Authorization", "Basic eA=="),
              ("Host", "jobs.example"), ("X-Custom", "kept")]
    target = srv.url("/job/elsewhere", host="localhost")  # same address, another origin
    assert post(redirect(srv, code, target), caller) == ok("elsewhere")
    first, second = srv.log()["requests"]
    assert header_values(first, "Authorization") == ["Bearer secret"]
    assert header_values(first, "Host") == ["jobs.example"]
    for name in ("Authorization", "Cookie", "Proxy-Authorization"):
        assert header_values(second, name) == []
    # The caller's Host named the first origin; the new one gets its own.
    assert header_values(second, "Host") == [f"localhost:{srv.ports['http']}"]
    assert header_values(second, "X-Custom") == ["kept"]


def test_redirect_chain_limit(srv):
    assert post(srv.url("/chain?n=10&code=307")) == ok("end of chain")
    assert len(srv.log()["requests"]) == 11
    failed(post(srv.url("/chain?n=11&code=302")), "Request failed: ")
    assert len(srv.log()["requests"]) == 11  # the eleventh redirect is not followed


def test_redirect_location_forms(srv):
    assert post(redirect(srv, 302, "job/relative")) == ok("relative")
    failed(post(redirect(srv, 307, "ftp://127.0.0.1/x")), "Request failed: ")


# ---------------------------------------------------------------------------
# TLS


@pytest.mark.parametrize("variable, value", [("SSL_CERT_FILE", "good"), ("SSL_CERT_DIR", "dir")])
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_https_trusts_environment_anchors(srv, certs, monkeypatch, variable, value, host):
    path = certs[value][0] if value == "good" else certs[value]
    monkeypatch.setenv(variable, str(path))
    assert post(srv.url("/job/secure", "https", host)) == ok("secure")
    [request] = srv.log()["requests"]
    assert request["server"] == "https" and zlib.decompress(body_of(request)) == PAYLOAD.encode()


def test_https_untrusted_or_wrong_name(srv, certs, monkeypatch):
    failed(post(srv.url("/job/x", "https")), "Request failed: ")
    monkeypatch.setenv("SSL_CERT_FILE", str(certs["both"]))
    failed(post(srv.url("/job/x", "https_wrong_name")), "Request failed: ")
    assert srv.log()["requests"] == []


@pytest.mark.parametrize("code", [302, 307, 308])
def test_no_redirect_from_https_to_http(srv, certs, monkeypatch, code):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs["good"][0]))
    target = srv.url("/job/downgraded")
    url = srv.url(f"/redirect?code={code}&to=" + target.replace(":", "%3A").replace("/", "%2F"), "https")
    error = failed(post(url, [("Authorization", "Bearer secret")]), "Request failed: ")
    assert "https to http" in error
    assert [r["server"] for r in srv.log()["requests"]] == ["https"]  # nothing reached the http server


def test_redirect_from_http_to_https(srv, certs, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs["good"][0]))
    assert post(redirect(srv, 307, srv.url("/job/upgraded", "https"))) == ok("upgraded")
    assert [r["server"] for r in srv.log()["requests"]] == ["http", "https"]


# ---------------------------------------------------------------------------
# Proxies from the environment


@pytest.mark.parametrize("settings, proxied", [
    ({"HTTP_PROXY": "{proxy}"}, True),
    ({"http_proxy": "{proxy}"}, True),
    ({"ALL_PROXY": "{proxy}"}, True),
    ({"all_proxy": "{proxy}"}, True),
    ({"HTTP_PROXY": "{proxy}", "http_proxy": "{dead}"}, True),
    ({"HTTP_PROXY": "{proxy}", "ALL_PROXY": "{dead}"}, True),
    ({"HTTPS_PROXY": "{dead}"}, False),  # another scheme's proxy
    ({"HTTP_PROXY": "{dead}", "NO_PROXY": "localhost,127.0.0.1"}, False),
    ({"HTTP_PROXY": "{dead}", "no_proxy": "127.0.0.0/8"}, False),
    ({"HTTP_PROXY": "{dead}", "ALL_PROXY": "{dead}", "REQUEST_METHOD": "GET"}, False),
])
def test_http_proxy_selection(srv, monkeypatch, closed_port, settings, proxied):
    for name, value in settings.items():
        monkeypatch.setenv(name, value.format(proxy=srv.proxy, dead=f"http://127.0.0.1:{closed_port}"))
    assert post(srv.url("/job/p")) == ok("p")
    log = srv.log()
    assert len(log["requests"]) == 1
    assert [(p["method"], p["target"]) for p in log["proxy"]] == ([("POST", srv.url("/job/p"))] if proxied else [])


@pytest.mark.parametrize("settings", [
    {"HTTP_PROXY": "{dead}", "http_proxy": "{proxy}"},
    {"ALL_PROXY": "{dead}", "all_proxy": "{proxy}"},
])
def test_upper_case_proxy_variable_wins(srv, monkeypatch, closed_port, settings):
    for name, value in settings.items():
        monkeypatch.setenv(name, value.format(proxy=srv.proxy, dead=f"http://127.0.0.1:{closed_port}"))
    failed(post(srv.url("/job/p")), "Request failed: ")


URL_CREDENTIALS = "Basic dXNlcjpwdw=="  # user:pw


@pytest.mark.parametrize("kind", ["http", "https"])
@pytest.mark.parametrize("in_url, caller, at_proxy", [
    (True, None, [URL_CREDENTIALS]),
    # The caller's own header for this request wins over the proxy URL's
    # credentials, and the proxy gets exactly one.
    (True, "Basic Y2FsbGVy", ["Basic Y2FsbGVy"]),
    (False, "Basic Y2FsbGVy", ["Basic Y2FsbGVy"]),
])
def test_proxy_authorization_reaches_the_proxy_once(srv, certs, monkeypatch, kind, in_url, caller, at_proxy):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs["good"][0]))
    proxy = srv.proxy.replace("http://", "http://user:pw@") if in_url else srv.proxy
    monkeypatch.setenv("HTTP_PROXY" if kind == "http" else "HTTPS_PROXY", proxy)
    headers = [("Proxy-Authorization", caller)] if caller else None
    assert post(srv.url("/job/p", kind), headers) == ok("p")
    log = srv.log()
    [entry] = log["proxy"]
    assert entry["method"] == ("POST" if kind == "http" else "CONNECT")
    assert [v for k, v in entry["headers"] if k.lower() == "proxy-authorization"] == at_proxy
    # Meant for the proxy: the job service never sees it.
    [request] = log["requests"]
    assert header_values(request, "Proxy-Authorization") == []


AUTH_PROXY_CREDENTIALS = "Basic cHJveHk6c2VjcmV0"  # what the authenticating proxy asks for


@pytest.mark.parametrize("code", [302, 307])
@pytest.mark.parametrize("kind, settings, proxied_hops", [
    # Both hops through the authenticating proxy, as a forwarded request or
    # a CONNECT tunnel.
    ("http", {"HTTP_PROXY": "{auth}"}, 2),
    ("https", {"HTTPS_PROXY": "{auth}"}, 2),
    # The new host goes direct; the first does not.
    ("http", {"HTTP_PROXY": "{auth}", "NO_PROXY": "localhost"}, 1),
    # No proxy at all.
    ("http", {}, 0),
])
def test_proxy_authorization_goes_to_every_proxy_and_no_origin(srv, certs, monkeypatch, code, kind, settings,
                                                               proxied_hops):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs["good"][0]))
    for name, value in settings.items():
        monkeypatch.setenv(name, value.format(auth=srv.auth_proxy))
    caller = [("Proxy-Authorization", AUTH_PROXY_CREDENTIALS), ("Authorization", "Bearer secret"), ("Cookie", "s=1")]
    target = srv.url("/job/elsewhere", kind, host="localhost")  # same address, another origin
    assert post(redirect(srv, code, target, kind), caller) == ok("elsewhere")
    log = srv.log()
    assert len(log["proxy"]) == proxied_hops
    for entry in log["proxy"]:
        assert entry["method"] == ("CONNECT" if kind == "https" else "POST" if entry is log["proxy"][0] or code == 307
                                   else "GET")
        assert [v for k, v in entry["headers"] if k.lower() == "proxy-authorization"] == [AUTH_PROXY_CREDENTIALS]
    first, second = log["requests"]
    assert [r["server"] for r in (first, second)] == [kind, kind]
    assert header_values(first, "Proxy-Authorization") == header_values(second, "Proxy-Authorization") == []
    # The origin's own credentials stay with it.
    assert header_values(first, "Authorization") == ["Bearer secret"]
    assert header_values(second, "Authorization") == header_values(second, "Cookie") == []


def test_https_through_connect_tunnel(srv, certs, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certs["good"][0]))
    monkeypatch.setenv("HTTPS_PROXY", srv.proxy)
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")  # not for https
    assert post(srv.url("/job/tunnel", "https"), [("Authorization", "Bearer t")]) == ok("tunnel")
    log = srv.log()
    [entry] = log["proxy"]
    assert (entry["method"], entry["target"]) == ("CONNECT", f"127.0.0.1:{srv.ports['https']}")
    # The caller's headers travel inside the tunnel only.
    assert all(k.lower() != "authorization" for k, _ in entry["headers"])
    [request] = log["requests"]
    assert header_values(request, "Authorization") == ["Bearer t"]


# ---------------------------------------------------------------------------
# The interpreter lock


def test_other_threads_run_while_waiting(srv):
    # The server answers /wait only when another thread of this process has
    # reached it during the wait; with the lock held, the server gives up
    # after a while and answers 500.
    releaser = threading.Thread(target=srv.release)
    releaser.start()
    try:
        assert post(srv.url("/wait")) == ok("released")
    finally:
        releaser.join(30)


INTERRUPT_SCRIPT = """
import signal, sys, threading, time
import quorvel_utils, _quorvel_testhooks_http as hooks
# Ctrl-C raises KeyboardInterrupt even when the suite was started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
url, via, module = sys.argv[1:4]
ticks = []
def tick():
    for _ in range(6000):
        ticks.append(1)
        time.sleep(0.005)
threading.Thread(target=tick, daemon=True).start()
time.sleep(0.05)
before = len(ticks)
print("waiting", flush=True)
try:
    if via == "hook":
        result = hooks.post_job(url, None, "{}")
    else:
        result = quorvel_utils.send_async_job_request(url, "", None, module, "f", None, None, None, None)
    print("returned", result, flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", len(ticks) > before, flush=True)
"""


def read_request_head(conn):
    data = b""
    for _ in range(10000):
        if b"\r\n\r\n" in data:
            return
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk


@pytest.mark.parametrize("via", ["hook", "public"])
@pytest.mark.parametrize("server", ["silent", "drip"])
def test_ctrl_c_ends_a_wait_on_the_network(tmp_path, server, via):
    # A server that never answers (or sends its head one byte at a time)
    # keeps the call waiting; Ctrl-C ends the wait with KeyboardInterrupt,
    # and other threads run meanwhile.
    module = tmp_path / "m.py"
    module.write_text("def f():\n    return 1\n")
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/job"
        child = subprocess.Popen([sys.executable, "-c", INTERRUPT_SCRIPT, url, via, str(module)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stop = threading.Event()
        try:
            assert child.stdout.readline() == "waiting\n"
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(30)
                read_request_head(conn)
                if server == "drip":
                    def drip():
                        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
                        while not stop.wait(0.05):
                            conn.sendall(b"a")
                    dripper = threading.Thread(target=drip, daemon=True)
                    dripper.start()
                time.sleep(0.5)
                child.send_signal(signal.SIGINT)
                out, err = child.communicate(timeout=30)
                stop.set()
        finally:
            stop.set()
            if child.poll() is None:
                child.kill()
                child.wait()
    assert out.splitlines()[-1] == "KeyboardInterrupt True", (out, err[-2000:])


# A job on a worker thread, while the main thread holds the interpreter lock
# in one long call that runs no Python code (the parser is the host's compile
# itself): the worker's request must keep moving.
HOLD_SCRIPT = r"""
import ast, functools, sys, threading, time
import quorvel_utils as q
url, module = sys.argv[1:3]
text = "".join(f"def f{i}(a, b):\n    if a > b:\n        return [a, b]\n    return {{'k': a + b}}\n"
               for i in range(60000))
ast.parse = functools.partial(compile, filename="<unknown>", mode="exec", flags=ast.PyCF_ONLY_AST)
results = []
worker = threading.Thread(target=lambda: results.append(
    q.send_async_job_request(url, "", None, module, "f", None, None, None, None)))
worker.start()
sys.stdin.readline()  # the service has the request
print("holding", flush=True)
q.analyze_python_code(text, None)
print("released", time.monotonic(), flush=True)
worker.join()
print(results[0]["success"], results[0].get("job_id"), flush=True)
"""


def test_a_worker_threads_job_moves_while_another_thread_holds_the_lock(tmp_path):
    module = tmp_path / "m.py"
    module.write_text("def f():\n    return 1\n")
    reply = json.dumps({"job_id": "moved", "pad": "x" * (16 << 20)}).encode()
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/job"
        child = subprocess.Popen([sys.executable, "-c", HOLD_SCRIPT, url, str(module)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(30)
                read_request_head(conn)
                child.stdin.write("\n")
                child.stdin.flush()
                assert child.stdout.readline() == "holding\n"
                # More than the socket buffers hold, paced so that it lasts
                # past the worker's next check for a signal.
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(reply))
                for start in range(0, len(reply), 1 << 20):
                    conn.sendall(reply[start:start + (1 << 20)])
                    time.sleep(0.01)
                sent = time.monotonic()
                out, err = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    released, outcome = out.splitlines()
    assert outcome == "True moved", err[-2000:]
    # The whole reply was read before the long call gave the lock up.
    assert sent < float(released.split()[1])
