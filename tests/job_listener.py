"""Job services on 127.0.0.1: one that records each body it is sent and
answers with a job id, and one that only counts the connections made to it,
for the tests that show a job ended before anything was sent."""
import http.server
import json
import socket
import threading
import time
import zlib

import pytest

import quorvel_utils


class Recorder(http.server.BaseHTTPRequestHandler):
    bodies = []

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        type(self).bodies.append((dict(self.headers), self.rfile.read(length)))
        reply = b'{"job_id": "job-1"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def service():
    """The URL of a job service that records each body (Recorder.bodies)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.timeout = 5
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/jobs"
    server.shutdown()
    server.server_close()


def submit(url, file_path, method, user_config=None, content=None, filename=None, headers=None):
    """One job to `service`: its result, and the headers, text and payload
    the service received."""
    Recorder.bodies.clear()
    result = quorvel_utils.send_async_job_request(url, "", headers, file_path, method, user_config,
                                                  content, filename, None)
    return (result, *received(result))


def received(result=None):
    """The headers, text and payload of the one body the service got since
    Recorder.bodies was last cleared (a job sent from another process, say)."""
    assert len(Recorder.bodies) == 1, result
    sent_headers, body = Recorder.bodies[0]
    text = zlib.decompress(body).decode("utf-8")
    return sent_headers, text, json.loads(text)


@pytest.fixture
def listener():
    """A job service that counts the connections made to it and closes each
    at once (so that a job that is sent fails instead of waiting)."""
    connections = []
    stop = threading.Event()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        s.settimeout(0.05)

        def serve():
            while not stop.is_set():
                try:
                    conn, _ = s.accept()
                except socket.timeout:
                    continue
                connections.append(1)
                conn.close()

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        yield connections, f"http://127.0.0.1:{s.getsockname()[1]}/job"
        stop.set()
        server.join(10)


def assert_nothing_sent(connections):
    time.sleep(0.2)  # for a connection still on its way
    assert connections == []

