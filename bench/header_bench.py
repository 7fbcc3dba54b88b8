"""Times send_async_job_request with many caller headers, N and 3N of them,
posted to a local server that reads the request and answers at once. Prints
both times and their ratio: about 3 when header handling is linear, about 9
when it is quadratic.

    python3 bench/header_bench.py [--headers N] [--repeat R]
"""
import argparse
import os
import socket
import tempfile
import threading
import time

import quorvel_utils

REPLY = b'HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\n{"job_id": "bench"}'


def serve(listener):
    """Answers every request; the head is read whole, however many headers it has."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            data = bytearray()
            while b"\r\n\r\n" not in data[-65540:]:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(body) < length:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                body += chunk
            conn.sendall(REPLY)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--headers", type=int, default=20000, help="N, the smaller header count")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for name in ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "http_proxy", "https_proxy"):
        os.environ.pop(name, None)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    url = f"http://127.0.0.1:{listener.getsockname()[1]}/jobs"
    with tempfile.TemporaryDirectory(prefix="qvbench-") as base:
        target = os.path.join(base, "m.py")
        with open(target, "w") as fh:
            fh.write("def f(x):\n    return x + 1\n")

        def send(count):
            headers = {f"X-H{i}": "v" for i in range(count)}
            best = float("inf")
            for _ in range(args.repeat):
                start = time.perf_counter()
                result = quorvel_utils.send_async_job_request(url, "", headers, target, "f", None, None, None, None)
                best = min(best, time.perf_counter() - start)
                assert result["success"], result
            return best

        send(10)  # warm up
        small, large = send(args.headers), send(3 * args.headers)
    listener.close()
    print(f"{args.headers:>7} headers: {small * 1000:9.1f} ms")
    print(f"{3 * args.headers:>7} headers: {large * 1000:9.1f} ms")
    print(f"ratio:          {large / small:9.2f}  (3 is linear, 9 quadratic)")


if __name__ == "__main__":
    main()
