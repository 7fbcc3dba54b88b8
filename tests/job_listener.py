"""A job service on 127.0.0.1 that only counts the connections made to it,
for the tests that show a job ended before anything was sent."""
import socket
import threading
import time

import pytest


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

