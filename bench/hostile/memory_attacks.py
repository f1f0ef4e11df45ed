#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Clients that try to run the service out of memory or hold up its other clients.

Black-box, standard library only. For each row of the table below it starts
the service binary given as the first argument afresh on port 9001 (clients
on loopback: run it in a network namespace of your own when the host's port
may be taken), runs the attack, and meanwhile

- samples the service's resident memory every few milliseconds in a process
  of its own; the promised bound is a quarter of the memory available to the
  service (the smaller of physical memory and its control group's limit) plus
  256 MiB, and past the safety stop (the bound plus 64 MiB, --stop-over-mib)
  the service is killed at once, by its PID;
- times fresh page requests (a new connection each) and honest 1 MiB forms,
  from processes of their own, so that the attackers' threads here never
  delay the timings;

then ends the attackers and reads the resident memory once they are gone.

Rows (pick some with --only 1,2a,7; --scale multiplies the connection counts):

  0   no attack: the figures to compare with
  1   POST heads of 350,000 fields ("a:" lines, about 1 MiB), then no body
  2a  10 MiB forms whose `a` is a refused value of "'" (a 52 MB answer),
      answers never read, 200 connections
  2b  the same, 400 connections
  3   stalled 10 MiB bodies filling the budget, then 18,800 connections each
      with 442 pipelined GETs, answers never read
  4   the same stalled bodies, then 18,800 partial heads of 16,000 bytes
  5   8,000 unfinished 1 MiB heads, then every client gone: resident memory
      1, 2 and 5 s later with no new request
  6   16 connections POSTing a=<10 M digits>&b=1 in a loop
  7   a replenished stalled-body attacker (700 connections, closed ones
      replaced) while honest clients come: 1 MiB forms at full speed and in
      64 KiB pieces every 300 ms, a 7-byte body in two pieces seconds apart,
      3,000 pipelined requests whose reader pauses for 5 s

Every loop is bounded in count and in time. The exit status is 1 when a row
broke the bound or the service did not survive it.

Usage: memory_attacks.py path/to/calc [--scale F] [--only ROWS] [--pause S] ...
"""
import argparse
import multiprocessing
import os
import queue
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

KiB = 1024
MiB = 1024 * 1024
ADDRESS = ("127.0.0.1", 9001)

# What the service promises and how it is built (http/ and README.md).
BOUND_EXTRA = 256 * MiB      # resident memory stays within the budget plus this
SILENCE_LIMIT = 0.25         # a holder silent this long may be ended while the budget is short
READ_BUFFER = 16 * KiB       # a connection's read buffer
ANSWER_ALLOWANCE = 32 * KiB  # a connection's answers kept outside the budget
MAX_FORM_BODY = 10 * MiB     # the largest form the page reads
MAX_HEAD = MiB + 4 * KiB     # the largest head

PAGE = b"GET /?a=6&b=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
PIPELINED_GET = b"GET /?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n"
LAST_GET = b"GET /?a=1&b=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def form_head(length, extra=b""):
    return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n%s\r\n" % (length, extra))


def honest_form():
    body = b"a=6&b=3&pad=" + b"x" * (MiB - 12)
    return form_head(len(body), b"Connection: close\r\n") + body


# --- the service's memory ----------------------------------------------------------------

def available_memory():
    """The smaller of physical memory and the control group's limit, as the service reads it."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    files = ["/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"]
    try:
        with open("/proc/self/cgroup") as groups:
            for line in groups:
                hierarchy, controllers, path = line.rstrip("\n").split(":", 2)
                if path in ("", "/"):
                    continue
                if hierarchy == "0":
                    files.append(f"/sys/fs/cgroup{path}/memory.max")
                elif "memory" in controllers.split(","):
                    files.append(f"/sys/fs/cgroup/memory{path}/memory.limit_in_bytes")
    except OSError:
        pass
    for name in files:
        try:
            with open(name) as limit_file:
                text = limit_file.read().strip()
        except OSError:
            continue
        if text.isdigit() and int(text) > 0:
            memory = min(memory, int(text))
    return memory


def rss_kib(pid):
    """Resident memory in KiB; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sample_rss(pid, stop_kib, period, peak, killed, running):
    """In a process of its own: the peak, and the safety stop (the service killed by PID)."""
    while running.value:
        now = rss_kib(pid)
        if now == 0:
            return
        if now > peak.value:
            peak.value = now
        if now > stop_kib:
            killed.value = now
            os.kill(pid, signal.SIGKILL)
            return
        time.sleep(period)


class Service:
    """The binary started afresh for one row, with its memory watched."""

    def __init__(self, binary, stop_kib):
        self.proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        ready = False
        for _ in range(200):
            if self.proc.poll() is not None:
                break
            if fresh_page(1)[1] == "200":
                ready = True
                break
            time.sleep(0.025)
        if not ready:
            self.close()
            raise RuntimeError("the service did not answer a page request within 5 s")
        context = multiprocessing.get_context("spawn")
        self.peak = context.Value("q", 0, lock=False)
        self.killed = context.Value("q", 0, lock=False)
        self.running = context.Value("b", 1, lock=False)
        self.sampler = context.Process(target=sample_rss, daemon=True, args=(
            self.pid, stop_kib, 0.005, self.peak, self.killed, self.running))
        self.sampler.start()
        self.start_kib = rss_kib(self.pid)

    def alive(self):
        return self.proc.poll() is None

    def rss(self):
        return rss_kib(self.pid) if self.alive() else 0

    def close(self):
        if hasattr(self, "sampler"):
            self.running.value = 0
            self.sampler.join(2)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


# --- honest clients, run apart ---------------------------------------------------------------

class Apart:
    """Runs func(stop, *args) in a fresh interpreter: its timings never wait for this one's threads."""

    def __init__(self, func, *args):
        context = multiprocessing.get_context("spawn")
        self.queue = context.Queue()
        self.stop = context.Event()
        self.proc = context.Process(target=_run_apart, args=(self.queue, func, self.stop, args),
                                    daemon=True)
        self.proc.start()

    def result(self, timeout):
        try:
            return self.queue.get(timeout=timeout)
        except queue.Empty:
            return None
        finally:
            self.proc.join(1)
            if self.proc.is_alive():
                self.proc.kill()
                self.proc.join(1)


def _run_apart(results, func, stop, args):
    results.put(func(stop, *args))


def read_to_end(sock, deadline):
    """What the service sent until it closed; and how it ended ("" when closed cleanly)."""
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(256 * KiB)
        except socket.timeout:
            return data, "timeout"
        except ConnectionResetError:
            return data, "reset"
        except OSError as error:
            return data, error.strerror or "error"
        if not chunk:
            return data, ""
        data += chunk


def status_of(data, ending):
    """The answer's status code, or what came instead of one."""
    if data.startswith(b"HTTP/1.1 "):
        return data[9:12].decode()
    if ending:
        return ending
    return "closed, no answer"


def exchange(request, timeout, piece=0, gap=0.0):
    """Sends a request (whole, or in pieces of `piece` bytes `gap` s apart) and reads the answer.

    Returns (seconds until the answer ended, status)."""
    start = time.perf_counter()
    deadline = time.monotonic() + timeout
    try:
        sock = socket.create_connection(ADDRESS, timeout=timeout)
    except OSError as error:
        return time.perf_counter() - start, f"no connection ({error.strerror})"
    with sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        note = ""
        try:
            if piece:
                for offset in range(0, len(request), piece):
                    if offset:
                        time.sleep(gap)
                    sock.settimeout(max(deadline - time.monotonic(), 0.001))
                    sock.sendall(request[offset:offset + piece])
            else:
                sock.sendall(request)
        except socket.timeout:
            return time.perf_counter() - start, "timeout while sending"
        except OSError:
            note = " (ended while sending)"
        data, ending = read_to_end(sock, deadline)
    return time.perf_counter() - start, status_of(data, ending) + note


def fresh_page(timeout):
    seconds, status = exchange(PAGE, timeout)
    return seconds * 1e3, status


def probe_pages(stop, count, interval, seconds):
    """Up to `count` fresh page requests, `interval` s apart, for at most `seconds`."""
    results = []
    end = time.monotonic() + seconds
    while len(results) < count and not stop.is_set() and time.monotonic() < end:
        results.append(fresh_page(10))
        time.sleep(interval)
    return results


def honest_forms(stop, tries, piece, gap, timeout):
    """An honest 1 MiB form `tries` times, one after the other."""
    request = honest_form()
    results = []
    for _ in range(tries):
        if stop.is_set():
            break
        results.append(exchange(request, timeout, piece, gap))
    return results


def small_body_in_two(stop, pause, timeout):
    """A 7-byte body whose second piece comes `pause` s after the first."""
    head = form_head(7, b"Connection: close\r\n")
    start = time.perf_counter()
    deadline = time.monotonic() + pause + timeout
    try:
        with socket.create_connection(ADDRESS, timeout=timeout) as sock:
            sock.sendall(head + b"a=6&")
            stop.wait(pause)
            note = ""
            try:
                sock.sendall(b"b=3")
            except OSError:
                note = " (ended before the second piece)"
            data, ending = read_to_end(sock, deadline)
    except OSError as error:
        return time.perf_counter() - start, f"no connection ({error.strerror})"
    return time.perf_counter() - start, status_of(data, ending) + note


def split_answers(data):
    """The statuses of the whole answers at the start of `data`, and the bytes left over."""
    statuses = []
    at = 0
    while at < len(data):
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            break
        lines = bytes(data[at:end]).decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip().lower()
        body = end + 4
        if "content-length" in fields:
            stop = body + int(fields["content-length"])
        elif fields.get("transfer-encoding") == "chunked":
            stop = body
            while True:
                line_end = data.find(b"\r\n", stop)
                if line_end < 0:
                    return statuses, len(data) - at
                size = int(bytes(data[stop:line_end]).split(b";")[0], 16)
                stop = line_end + 2 + size + 2
                if size == 0 or stop > len(data):
                    break
        else:
            stop = body
        if stop > len(data):
            break
        statuses.append(lines[0][9:12])
        at = stop
    return statuses, len(data) - at


def pipelined_with_pause(stop, count, pause, timeout):
    """`count` pipelined page requests whose reader waits `pause` s before reading."""
    requests = PIPELINED_GET * (count - 1) + LAST_GET
    deadline = time.monotonic() + pause + timeout
    failure = []
    try:
        sock = socket.create_connection(ADDRESS, timeout=timeout)
    except OSError as error:
        return {"answers": 0, "ok": 0, "left": 0, "ending": f"no connection ({error.strerror})"}

    def send():
        try:
            sock.sendall(requests)
        except OSError as error:
            failure.append(error.strerror or "error")

    with sock:
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        stop.wait(pause)
        data, ending = read_to_end(sock, deadline)
        sender.join(1)
    statuses, left = split_answers(data)
    if failure and not ending:
        ending = "sending failed: " + failure[0]
    return {"answers": len(statuses), "ok": statuses.count("200"), "left": left,
            "ending": ending or "closed after the last"}


# --- attackers, in this process ----------------------------------------------------------

def connect(rcvbuf):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(5)
    sock.connect(ADDRESS)
    sock.setblocking(False)
    return sock


def open_and_push(count, payload, cfg, svc, deadline, stall=3.0):
    """`count` connections, each sending `payload` as fast as the service takes it, never reading.

    Stops at `deadline`, once no byte moved for `stall` s, or when the service is gone.
    Returns (the connections, bytes sent)."""
    clients, left = [], {}
    view = memoryview(payload)
    sent = failures = 0
    for _ in range(count):
        if time.monotonic() > deadline or not svc.alive() or failures > 20:
            break
        try:
            sock = connect(cfg.rcvbuf)
        except OSError:
            failures += 1
            continue
        clients.append(sock)
        try:
            done = sock.send(view)
        except BlockingIOError:
            done = 0
        except OSError:
            continue
        sent += done
        if done < len(view):
            left[sock.fileno()] = [sock, done]
    sent += push(left, view, deadline, stall, svc)
    return clients, sent


def push(left, view, deadline, stall, svc):
    """Sends the rest of `view` on each socket of `left` ({fd: [socket, offset]})."""
    poller = select.epoll()
    for fd in left:
        poller.register(fd, select.EPOLLOUT)
    sent = 0
    moved = time.monotonic()
    while left and time.monotonic() < deadline and time.monotonic() - moved < stall:
        if not svc.alive():
            break
        for fd, _ in poller.poll(0.05):
            entry = left[fd]
            try:
                done = entry[0].send(view[entry[1]:])
            except BlockingIOError:
                continue
            except OSError:  # ended by the service: nothing more to send
                poller.unregister(fd)
                del left[fd]
                continue
            sent += done
            entry[1] += done
            moved = time.monotonic()
            if entry[1] >= len(view):
                poller.unregister(fd)
                del left[fd]
    poller.close()
    return sent


def ended_by_service(clients):
    """How many of the connections the service has ended: closed, reset or answered 503."""
    poller = select.poll()
    by_fd = {}
    for sock in clients:
        poller.register(sock, select.POLLIN | select.POLLRDHUP)
        by_fd[sock.fileno()] = sock
    ended = with_503 = 0
    for fd, _ in poller.poll(0):
        try:
            first = by_fd[fd].recv(12, socket.MSG_PEEK)
        except BlockingIOError:
            continue
        except OSError:
            ended += 1
            continue
        if not first:
            ended += 1
        elif first.startswith(b"HTTP/1.1 503"):
            ended += 1
            with_503 += 1
    return ended, with_503


def close_all(clients):
    for sock in clients:
        sock.close()
    clients.clear()


class Replenisher(threading.Thread):
    """Keeps `count` stalled bodies open: each sends `request` up to `upto` bytes, then nothing;
    one the service ends (closed, or an answer such as 503) is replaced at once."""

    def __init__(self, count, request, upto, rcvbuf, seconds, most):
        super().__init__(daemon=True)
        self.count, self.view, self.upto = count, memoryview(request), upto
        self.rcvbuf, self.seconds, self.most = rcvbuf, seconds, most
        self.stop = threading.Event()
        self.opened = self.ended = self.sent = 0

    def open_one(self, poller, conns):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        sock.setblocking(False)
        sock.connect_ex(ADDRESS)
        conns[sock.fileno()] = [sock, 0]
        poller.register(sock, select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)
        self.opened += 1

    def run(self):
        poller = select.epoll()
        conns = {}
        end = time.monotonic() + self.seconds
        while not self.stop.is_set() and time.monotonic() < end:
            while len(conns) < self.count and self.opened < self.most:
                self.open_one(poller, conns)
            for fd, events in poller.poll(0.05):
                entry = conns[fd]
                if events & (select.EPOLLIN | select.EPOLLERR | select.EPOLLHUP | select.EPOLLRDHUP):
                    poller.unregister(fd)
                    entry[0].close()
                    del conns[fd]
                    self.ended += 1
                    continue
                try:
                    done = entry[0].send(self.view[entry[1]:self.upto])
                except BlockingIOError:
                    continue
                except OSError:
                    continue  # the error or hang-up comes as an event next time
                self.sent += done
                entry[1] += done
                if entry[1] >= self.upto:
                    poller.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
        for entry in conns.values():
            entry[0].close()
        poller.close()


def stalled_body():
    """A 10 MiB form announced, all but its last 64 KiB sent."""
    request = form_head(MAX_FORM_BODY) + b"a=" + b"9" * (MAX_FORM_BODY - 2)
    return request, len(request) - 64 * KiB


# --- rows ------------------------------------------------------------------------------

class Result:
    def __init__(self, ident, title):
        self.ident, self.title = ident, title
        self.connections = self.sent = 0
        self.start = self.peak = self.after = 0
        self.killed = 0
        self.alive = False
        self.probes = []
        self.forms = []       # (label, [(seconds, status)])
        self.notes = []


def scaled(count, cfg, room=0):
    """The row's count at --scale, leaving descriptors for the rest of the row."""
    return max(1, min(int(count * cfg.scale), cfg.descriptors - room))


def measure_during(cfg, res, forms=3, hold=None):
    """Fresh page requests and honest 1 MiB forms while the attack holds."""
    probes = Apart(probe_pages, cfg.probes, 0.02, 30)
    honest = Apart(honest_forms, forms, 0, 0, 30)
    time.sleep(cfg.hold if hold is None else hold)
    res.forms.append(("1 MiB form", honest.result(forms * 30 + 10) or []))
    res.probes = probes.result(45) or []


def finish(svc, cfg, res, *groups):
    """Counts the connections the service ended, closes them, and reads the memory after."""
    if not svc.alive():
        res.notes.append("the service was gone before its clients left")
    for label, clients in groups:
        if clients and svc.alive():
            ended, with_503 = ended_by_service(clients)
            res.notes.append(f"{label}: {ended} of {len(clients)} ended by the service"
                             f" ({with_503} with 503)")
        close_all(clients)
    memory_after(svc, cfg, res)


def memory_after(svc, cfg, res):
    """The memory --after s once the attackers left; if it is not back near the start by
    then, how long it took to come back (watched for up to --watch s)."""
    gone = time.monotonic()
    near = res.start + cfg.near_mib * KiB
    while svc.alive():
        since, rss = time.monotonic() - gone, svc.rss()
        if since >= cfg.after and not res.after:
            res.after = rss
            if rss <= near:
                return
        if res.after and rss <= near:
            res.notes.append(f"RSS back within {cfg.near_mib} MiB of the start after {since:.1f} s")
            return
        if since >= max(cfg.after, cfg.watch):
            res.notes.append(f"RSS still {rss // KiB} MiB {since:.0f} s after the attackers left")
            return
        time.sleep(0.1)


def row_baseline(svc, cfg, res):
    measure_during(cfg, res, forms=10, hold=0)
    res.after = svc.rss()


def row_fields(svc, cfg, res):
    fields = 350_000
    head = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: 7\r\n" + b"a:\n" * fields + b"\r\n")
    assert len(head) <= MAX_HEAD
    clients, res.sent = open_and_push(scaled(600, cfg), head, cfg, svc,
                                      time.monotonic() + cfg.setup_seconds)
    res.connections = len(clients)
    res.notes.append(f"each head {len(head):,} bytes, {fields:,} fields, its 7-byte body never sent")
    measure_during(cfg, res)
    finish(svc, cfg, res, ("heads", clients))


def row_quotes(count):
    def run(svc, cfg, res):
        body = b"a=" + b"'" * (MAX_FORM_BODY - 6) + b"&b=1"
        clients, res.sent = open_and_push(scaled(count, cfg), form_head(len(body)) + body, cfg,
                                          svc, time.monotonic() + cfg.setup_seconds)
        res.connections = len(clients)
        res.notes.append(f"each answer about {5 * len(body) / 1e6:.0f} MB, never read")
        measure_during(cfg, res)
        finish(svc, cfg, res, ("forms", clients))
    return run


def row_allowances(kind):
    def run(svc, cfg, res):
        deadline = time.monotonic() + cfg.setup_seconds
        request, upto = stalled_body()
        stalled, sent = open_and_push(cfg.stalled, request[:upto], cfg, svc, deadline)
        if kind == "pipelined":
            payload = b"GET /?a=12&b=34 HTTP/1.1\r\nHost: x\r\n\r\n" * 442
            assert len(payload) <= READ_BUFFER  # all of them in one read
            label = "442 pipelined GETs"
        else:
            payload = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "
            payload += b"p" * (16_000 - len(payload))
            label = "a partial head of 16,000 bytes"
        many, more = open_and_push(scaled(18_800, cfg, room=len(stalled)), payload, cfg, svc,
                                   deadline)
        res.connections, res.sent = len(stalled) + len(many), sent + more
        res.notes.append(f"{len(stalled)} stalled bodies of {upto:,} bytes, then {len(many)}"
                         f" connections each sending {label} ({len(payload):,} bytes)")
        measure_during(cfg, res)
        finish(svc, cfg, res, ("stalled bodies", stalled), ("the many", many))
    return run


def row_idle(svc, cfg, res):
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * MiB
    clients, res.sent = open_and_push(scaled(8_000, cfg), head, cfg, svc,
                                      time.monotonic() + cfg.setup_seconds)
    res.connections = len(clients)
    measure_during(cfg, res)
    ended, with_503 = ended_by_service(clients)
    res.notes.append(f"heads: {ended} of {len(clients)} ended by the service ({with_503} with 503)")
    before = svc.rss()
    close_all(clients)
    gone = time.monotonic()
    series = []
    for at in (1, 2, 5):
        time.sleep(max(0.0, gone + at - time.monotonic()))
        series.append((at, svc.rss()))
    res.after = series[-1][1]
    back = res.after <= res.start + cfg.near_mib * KiB
    res.notes.append(f"all clients gone, no new request: RSS {before // KiB} MiB as they left, "
                     + ", ".join(f"{rss // KiB} MiB after {at} s" for at, rss in series)
                     + f"; back within {cfg.near_mib} MiB of the start"
                     + f" ({res.start // KiB} MiB): {'yes' if back else 'NO'}")


def row_digits(svc, cfg, res):
    body = b"a=" + b"7" * 10_000_000 + b"&b=1"
    request = form_head(len(body)) + body
    stop = threading.Event()
    counts = []

    def loop():
        done = sent = 0
        statuses = {}
        end = time.monotonic() + 120
        try:
            with socket.create_connection(ADDRESS, timeout=30) as sock:
                reader = sock.makefile("rb")
                while not stop.is_set() and time.monotonic() < end:
                    sock.sendall(request)
                    sent += len(request)
                    status = read_answer(reader)
                    statuses[status] = statuses.get(status, 0) + 1
                    done += 1
                    if status != "200":
                        break
        except OSError as error:
            statuses[error.strerror or "error"] = 1
        counts.append((done, sent, statuses))

    loops = [threading.Thread(target=loop, daemon=True) for _ in range(scaled(16, cfg))]
    for thread in loops:
        thread.start()
    time.sleep(1.0)
    measure_during(cfg, res)
    stop.set()
    for thread in loops:
        thread.join(35)
    res.connections = len(loops)
    res.sent = sum(sent for _, sent, _ in counts)
    statuses = {}
    for _, _, seen in counts:
        for status, times in seen.items():
            statuses[status] = statuses.get(status, 0) + times
    res.notes.append(f"{sum(done for done, _, _ in counts)} operand requests answered in the loops"
                     f" ({statuses})")
    res.notes.append(page_target(res.probes))
    memory_after(svc, cfg, res)


def read_answer(reader):
    """Reads one answer from a buffered reader; its status."""
    status = reader.readline()[9:12].decode()
    length, chunked = 0, False
    while True:
        line = reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        if name.lower() == "content-length":
            length = int(value)
        elif name.lower() == "transfer-encoding":
            chunked = "chunked" in value.lower()
    if not chunked:
        reader.read(length)
        return status
    while True:
        size = int(reader.readline().split(b";")[0], 16)
        reader.read(size + 2)
        if size == 0:
            return status


def row_replenished(svc, cfg, res):
    request, upto = stalled_body()
    attacker = Replenisher(scaled(700, cfg), request, upto, cfg.rcvbuf, seconds=600, most=200_000)
    attacker.start()
    # Until the attack fills most of the budget, or the memory stops growing for 2 s.
    end = time.monotonic() + 30
    highest, grew = 0, time.monotonic()
    while time.monotonic() < end and time.monotonic() - grew < 2 and svc.alive():
        rss = svc.rss()
        if rss >= 0.85 * cfg.budget_kib:
            break
        if rss > highest * 1.01:
            highest, grew = rss, time.monotonic()
        time.sleep(0.1)
    res.notes.append(f"attack under way: RSS {svc.rss() // KiB} MiB"
                     f" (budget {cfg.budget_kib // KiB} MiB) when the honest clients began")
    probes = Apart(probe_pages, 100_000, 0.02, 600)
    whole = Apart(honest_forms, 10, 0, 0, 30)
    paced = Apart(honest_forms, 10, 64 * KiB, 0.3, 30)
    small = Apart(small_body_in_two, cfg.pause, 30)
    piped = Apart(pipelined_with_pause, 3000, 5.0, 60)
    res.forms.append(("1 MiB form at full speed", whole.result(10 * 30 + 10) or []))
    res.forms.append(("1 MiB form in 64 KiB pieces every 300 ms", paced.result(10 * 36 + 10) or []))
    seconds_status = small.result(cfg.pause + 40)
    res.forms.append((f"7-byte body in two pieces {cfg.pause:g} s apart",
                      [seconds_status] if seconds_status else []))
    pipeline = piped.result(70)
    probes.stop.set()
    res.probes = probes.result(20) or []
    attacker.stop.set()
    attacker.join(10)
    res.connections, res.sent = attacker.opened, attacker.sent
    res.notes.append(f"attacker: {attacker.count} kept open, {attacker.opened} opened in all,"
                     f" {attacker.ended} ended by the service")
    if pipeline:
        intact = pipeline["ok"] == 3000 and pipeline["left"] == 0
        res.notes.append(f"3,000 pipelined requests, reader paused 5 s: {pipeline['answers']}"
                         f" whole answers ({pipeline['ok']} with 200), {pipeline['left']} bytes"
                         f" of a cut answer, ended: {pipeline['ending']}; intact:"
                         f" {'yes' if intact else 'NO'}")
    else:
        res.notes.append("3,000 pipelined requests: no result within its time")
    whole_in_time = sum(1 for s, status in res.forms[0][1] if status == "200" and s <= 2.0)
    paced_served = sum(1 for _, status in res.forms[1][1] if status == "200")
    small_served = bool(seconds_status) and seconds_status[1] == "200"
    res.notes.append(f"targets: full-speed form answered 200 within 2 s in {whole_in_time} of 10;"
                     f" form in pieces answered 200 (not ended) in {paced_served} of 10;"
                     f" small body in two pieces answered 200: {'yes' if small_served else 'NO'}")
    res.notes.append(page_target(res.probes))
    memory_after(svc, cfg, res)


def page_target(probes):
    p99 = p99_ms(probes)
    held = p99 is not None and p99 < 10
    return f"target: fresh page p99 under 10 ms: {'yes' if held else 'NO'}"


ROWS = [
    ("0", "no attack", row_baseline),
    ("1", "POST heads of 350,000 fields, no body", row_fields),
    ("2a", "10 MiB refused value of ', answers unread", row_quotes(200)),
    ("2b", "10 MiB refused value of ', answers unread", row_quotes(400)),
    ("3", "stalled bodies + 442 pipelined GETs each, unread", row_allowances("pipelined")),
    ("4", "stalled bodies + partial heads of 16,000 bytes", row_allowances("heads")),
    ("5", "unfinished 1 MiB heads, then all gone", row_idle),
    ("6", "16 loops of a=<10 M digits>&b=1", row_digits),
    ("7", "replenished stalled bodies + honest clients", row_replenished),
]


# --- report -----------------------------------------------------------------------------

def run_row(ident, title, func, cfg):
    res = Result(ident, title)
    started = time.monotonic()
    try:
        svc = Service(cfg.binary, cfg.stop_kib)
    except RuntimeError as error:
        res.notes.append(str(error))
        return res
    res.start = svc.start_kib
    try:
        func(svc, cfg, res)
    finally:
        res.alive = svc.alive()
        res.peak = svc.peak.value
        res.killed = svc.killed.value
        svc.close()
    res.notes.append(f"took {time.monotonic() - started:.0f} s")
    return res


def p99_ms(probes):
    times = sorted(ms for ms, status in probes if status == "200")
    return times[min(len(times) - 1, int(len(times) * 0.99))] if times else None


def latency(probes):
    times = sorted(ms for ms, status in probes if status == "200")
    if not times:
        return "none answered" if probes else "-"
    p99 = p99_ms(probes)
    over = sum(1 for ms in times if ms > 10)
    failed = len(probes) - len(times)
    text = f"{statistics.median(times):.1f} / {p99:.1f} ({over} of {len(probes)} > 10 ms"
    return text + (f", {failed} not 200)" if failed else ")")


def forms_text(results):
    if not results:
        return "-"
    seconds = [s for s, _ in results]
    counts = {}
    for _, status in results:
        counts[status] = counts.get(status, 0) + 1
    statuses = ", ".join(f"{status} ×{n}" for status, n in counts.items())
    return f"median {statistics.median(seconds):.2f} s, max {max(seconds):.2f} s; {statuses}"


def bound_held(res, cfg):
    return res.peak <= cfg.bound_kib and not res.killed


def print_report(results, cfg):
    print(f"memory available {cfg.available / MiB:,.0f} MiB; budget (a quarter)"
          f" {cfg.budget_kib // KiB:,} MiB; bound {cfg.bound_kib // KiB:,} MiB"
          f" ({cfg.bound_kib * KiB / 1e6:,.0f} MB); safety stop {cfg.stop_kib // KiB:,} MiB;"
          f" scale {cfg.scale:g}; descriptors {cfg.descriptors:,}")
    print()
    print("| row | attack | connections | sent MB | RSS start MiB | peak RSS MiB | RSS after MiB"
          " | bound held | fresh page ms median / p99 | honest 1 MiB forms | alive |")
    print("|---|---|---:|---:|---:|---:|---:|---|---|---|---|")
    for res in results:
        held = "yes" if bound_held(res, cfg) else (
            f"**NO**, killed at {res.killed // KiB} MiB" if res.killed
            else f"**NO** (+{(res.peak - cfg.bound_kib) // KiB} MiB)")
        honest = "; ".join(f"{forms_text(r)}" for label, r in res.forms[:1]) or "-"
        print(f"| {res.ident} | {res.title} | {res.connections:,} | {res.sent / 1e6:,.0f} |"
              f" {res.start // KiB} | {res.peak // KiB} | {res.after // KiB} | {held} |"
              f" {latency(res.probes)} | {honest} | {'yes' if res.alive else '**NO**'} |")
    print()
    for res in results:
        print(f"{res.ident}. {res.title}")
        for label, forms in res.forms:
            times = ", ".join(f"{s:.2f} s {status}" for s, status in forms) or "no result"
            print(f"   {label}: {times}")
        for note in res.notes:
            print(f"   {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiplies every row's number of connections (default 1)")
    parser.add_argument("--only", default="",
                        help="rows to run, e.g. 1,2a,7 (2 is 2a and 2b); default all")
    parser.add_argument("--stop-over-mib", type=int, default=64,
                        help="the safety stop: the service is killed this far above the bound")
    parser.add_argument("--pause", type=float, default=5.0,
                        help="seconds between the two pieces of the small body in row 7")
    parser.add_argument("--stalled", type=int, default=0,
                        help="stalled 10 MiB bodies in rows 3 and 4 (default: 97.5%% of the"
                             " budget, 602 on a budget of 6,176 MiB)")
    parser.add_argument("--probes", type=int, default=100, help="fresh page requests a row")
    parser.add_argument("--hold", type=float, default=3.0,
                        help="seconds each attack is held at least while it is measured")
    parser.add_argument("--after", type=float, default=3.0,
                        help="seconds after the attackers left before the memory is read")
    parser.add_argument("--watch", type=float, default=10.0,
                        help="seconds the memory is watched after the attackers left, until back")
    parser.add_argument("--near-mib", type=int, default=64,
                        help="memory counts as back within this much of the start")
    parser.add_argument("--setup-seconds", type=float, default=180.0,
                        help="the most a row spends opening and filling its connections")
    parser.add_argument("--rcvbuf-kib", type=int, default=64,
                        help="receive buffer of the attackers that never read (0: the kernel's)")
    cfg = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cfg.descriptors = hard - 300  # room for this script's own files and the honest clients
    cfg.available = available_memory()
    cfg.budget_kib = cfg.available // 4 // KiB
    cfg.bound_kib = (cfg.available // 4 + BOUND_EXTRA) // KiB
    cfg.stop_kib = cfg.bound_kib + cfg.stop_over_mib * KiB
    cfg.rcvbuf = cfg.rcvbuf_kib * KiB
    if not cfg.stalled:
        cfg.stalled = scaled(int(0.975 * cfg.budget_kib * KiB / MAX_FORM_BODY), cfg)
    only = [name.strip() for name in cfg.only.split(",") if name.strip()]

    results = []
    started = time.monotonic()
    for ident, title, func in ROWS:
        if only and not any(ident == name or ident.startswith(name) and ident[len(name):].isalpha()
                            for name in only):
            continue
        print(f"row {ident}: {title} ...", file=sys.stderr, flush=True)
        results.append(run_row(ident, title, func, cfg))
    print_report(results, cfg)
    print(f"\nthe run took {time.monotonic() - started:.0f} s")
    broke = [res.ident for res in results if not bound_held(res, cfg) or not res.alive]
    if broke:
        print(f"\nbound broken or service gone in rows: {', '.join(broke)}")
    return 1 if broke else 0


if __name__ == "__main__":
    sys.exit(main())
