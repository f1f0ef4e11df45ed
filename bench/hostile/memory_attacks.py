#!/usr/bin/env python3
"""Clients that try to run the service out of memory, at full scale.

Starts the service binary given as the first argument on port 9001 (clients
on loopback only) and runs each attack in turn: many connections that send a
part of something large and then nothing, never reading. During each attack
it samples the service's resident memory, times a fresh page request and an
honest 1 MiB form, then closes the attackers and reports the resident memory
once they are gone. If the service's resident memory passes the cap (a
quarter of the machine's memory plus 512 MiB, or --cap-mib) it is stopped at
once, by its PID, and the run says so.

Usage: memory_attacks.py path/to/calc [--scale F] [--cap-mib N] [--only NAME,...]
"""
import argparse
import errno
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time

PORT = 9001
PAGE = b"GET /?a=6&b=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
FORM_HEAD = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             b"Content-Length: %d\r\n%s\r\n")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    """Samples the service's resident memory; stops it past the cap."""

    def __init__(self, service, cap_kib):
        super().__init__(daemon=True)
        self.service = service
        self.cap_kib = cap_kib
        self.peak = 0
        self.capped = False
        self.running = True

    def run(self):
        while self.running and self.service.poll() is None:
            try:
                now = rss_kib(self.service.pid)
            except OSError:
                return
            self.peak = max(self.peak, now)
            if now > self.cap_kib:
                self.capped = True
                self.service.send_signal(signal.SIGKILL)
                return
            time.sleep(0.02)

    def reset(self):
        self.peak = rss_kib(self.service.pid)


def connect():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(5)
    s.connect(("127.0.0.1", PORT))
    s.setblocking(False)
    return s


def push(s, data, seconds):
    """Sends what the connection takes of `data` within `seconds`."""
    view = memoryview(data)
    deadline = time.monotonic() + seconds
    while view and time.monotonic() < deadline:
        try:
            n = s.send(view)
            view = view[n:]
        except BlockingIOError:
            poller = select.poll()
            poller.register(s, select.POLLOUT)
            poller.poll(10)
        except OSError:
            break
    return len(data) - len(view)


def timed_request(request, seconds=10.0):
    """Milliseconds until the whole answer came, and its status line."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", PORT), timeout=seconds) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return (time.perf_counter() - start) * 1e3, data.split(b"\r\n", 1)[0].decode()


def attack(name, count, opening, seconds_each, sampler, service, results):
    sampler.reset()
    before = rss_kib(service.pid)
    clients = []
    sent = 0
    start = time.monotonic()
    for _ in range(count):
        if sampler.capped or service.poll() is not None:
            break
        try:
            s = connect()
        except OSError:
            break
        sent += push(s, opening, seconds_each)
        clients.append(s)
    setup = time.monotonic() - start
    time.sleep(0.5)
    page_ms, page_status = timed_request(PAGE)
    body = b"a=6&b=3&pad=" + b"x" * (1024 * 1024 - 12)
    form_ms, form_status = timed_request(FORM_HEAD % (len(body), b"Connection: close\r\n") + body)
    during = sampler.peak
    for s in clients:
        s.close()
    time.sleep(2.0)
    after = rss_kib(service.pid) if service.poll() is None else 0
    results.append((name, len(clients), sent, setup, before, during, after, page_ms, page_status,
                    form_ms, form_status, sampler.capped))


def fields_attack(sampler, service, results, parallel):
    """Complete 10 MiB forms of one-letter fields, `parallel` at once."""
    sampler.reset()
    before = rss_kib(service.pid)
    body = b"a" + b"&a" * ((10 * 1024 * 1024 - 1) // 2)
    request = FORM_HEAD % (len(body), b"Connection: close\r\n") + body
    timings = []

    def one():
        timings.append(timed_request(request, 60))

    threads = [threading.Thread(target=one) for _ in range(parallel)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    setup = time.monotonic() - start
    page_ms, page_status = timed_request(PAGE)
    during = sampler.peak
    time.sleep(2.0)
    after = rss_kib(service.pid) if service.poll() is None else 0
    status = ", ".join(sorted({status for _, status in timings}))
    results.append(("10 MiB forms of 5.2 M fields", parallel, len(request) * parallel, setup,
                    before, during, after, page_ms, page_status,
                    max((ms for ms, _ in timings), default=0), status, sampler.capped))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiplies the number of attacking connections")
    parser.add_argument("--cap-mib", type=int, default=0)
    parser.add_argument("--only", default="")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    memory_kib = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 1024
    cap_kib = args.cap_mib * 1024 if args.cap_mib else memory_kib // 4 + 512 * 1024
    connections = min(hard - 200, 19000)

    service = subprocess.Popen([args.binary], stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                timed_request(PAGE, 1)
                break
            except OSError:
                time.sleep(0.05)
        sampler = Sampler(service, cap_kib)
        sampler.start()
        start_kib = rss_kib(service.pid)
        results = []
        big = 10 * 1024 * 1024
        pipeline = (b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * (1024 * 1024) + b"\r\n\r\n" +
                    b"GET /?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n" * 29000)
        attacks = [
            ("body announced, 1 byte sent", int(2300 * args.scale),
             FORM_HEAD % (big, b"") + b"x", 0.05),
            ("100-continue, no body", int(2300 * args.scale),
             FORM_HEAD % (big, b"Expect: 100-continue\r\n"), 0.05),
            ("incomplete 1 MiB head", min(connections, int(19000 * args.scale)),
             b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * (1024 * 1024), 0.5),
            ("1 MiB head + 1 MiB pipelined, never read", int(20 * args.scale), pipeline, 1.0),
        ]
        only = set(filter(None, args.only.split(",")))
        for name, count, opening, seconds in attacks:
            if only and not any(o in name for o in only):
                continue
            attack(name, count, opening, seconds, sampler, service, results)
            if sampler.capped or service.poll() is not None:
                break
        if not sampler.capped and service.poll() is None and (not only or "fields" in only):
            fields_attack(sampler, service, results, 3)
        sampler.running = False

        print(f"machine memory {memory_kib // 1024} MiB; cap {cap_kib // 1024} MiB; "
              f"service at start {start_kib // 1024} MiB resident")
        print("| attack | connections | bytes sent | set-up s | RSS before MiB | peak RSS MiB |"
              " RSS after MiB | fresh page ms | honest 1 MiB form ms |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for (name, n, sent, setup, before, during, after, page_ms, page_status, form_ms,
             form_status, capped) in results:
            note = " (CAPPED: service stopped)" if capped else ""
            print(f"| {name}{note} | {n} | {sent / 1e6:.0f} MB | {setup:.1f} | {before // 1024} |"
                  f" {during // 1024} | {after // 1024} | {page_ms:.1f} ({page_status[9:12]}) |"
                  f" {form_ms:.0f} ({form_status[9:12] if 'HTTP' in form_status else form_status}) |")
        return 1 if sampler.capped else 0
    finally:
        if service.poll() is None:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(5)
            except subprocess.TimeoutExpired:
                service.kill()


if __name__ == "__main__":
    sys.exit(main())
