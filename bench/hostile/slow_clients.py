#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Latency of a normal client with and without thousands of slow clients.

Starts the service binary given as the first argument on port 9001 (loopback
clients only), measures the page latency over new connections, then opens
SLOW connections of which half trickle a request head one byte at a time and
half send nothing, and measures again. Prints p50 and p99 of both runs.
"""
import resource
import socket
import subprocess
import sys
import threading
import time

PORT = 9001
SLOW = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
SAMPLES = 2000
REQUEST = b"GET /?a=6&b=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
HEAD = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"


def page_latency():
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(REQUEST)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    assert data.startswith(b"HTTP/1.1 200"), data[:40]
    return time.perf_counter() - start


def percentiles(samples):
    samples = sorted(samples)
    return (samples[len(samples) // 2] * 1e3, samples[int(len(samples) * 0.99)] * 1e3)


def measure(label):
    p50, p99 = percentiles([page_latency() for _ in range(SAMPLES)])
    print(f"{label}: p50 {p50:.3f} ms, p99 {p99:.3f} ms over {SAMPLES} requests")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    service = subprocess.Popen([sys.argv[1]], stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        measure("without slow clients")
        slow = [socket.create_connection(("127.0.0.1", PORT), timeout=5) for _ in range(SLOW)]
        stop = threading.Event()

        def trickle():
            at = 0
            while not stop.is_set():
                for s in slow[::2]:
                    try:
                        s.send(HEAD[at % len(HEAD):at % len(HEAD) + 1])
                    except OSError:
                        pass
                at += 1
                # Never finish the head: stop one byte short of the blank line.
                if at % len(HEAD) == len(HEAD) - 1:
                    at = len(HEAD) - 1
                time.sleep(0.05)

        thread = threading.Thread(target=trickle)
        thread.start()
        time.sleep(0.5)
        measure(f"with {SLOW} slow clients")
        stop.set()
        thread.join()
        for s in slow:
            s.close()
        assert service.poll() is None, "service ended"
    finally:
        service.kill()
        service.wait()


if __name__ == "__main__":
    main()
