#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Clients scripts/lab.sh runs in its client namespace against a proxy's
plain-HTTP listener, each from a source address of its own, each bounded in
time. Every command prints one line of figures and exits 0; the lab judges.

  greedy HOST PORT SOURCE COUNT   opens COUNT connections, starts a form on
                                  each (head sent, body owed) and tells how
                                  many the proxy refused or answered and how
                                  many it still holds a second later
  slow HOST PORT SOURCE INTERVAL [SECONDS]
                                  a form whose body comes one byte every
                                  INTERVAL seconds: how long until the proxy
                                  cuts it, and how (given up after SECONDS)
  silent HOST PORT SOURCE         a connection that sends nothing (a TLS
                                  handshake never started): how long until
                                  the proxy closes it
  form HOST PORT SOURCE PIECE PAUSE
                                  a 10 MiB form sent in pieces of PIECE bytes
                                  with PAUSE seconds after each (0: at full
                                  speed): the status and whether the page has
                                  the form's sum
  rate HOST PORT SOURCE COUNT     COUNT GETs on one connection, 50 at a time:
                                  how many got 200 and how many 429
"""
import resource
import select
import socket
import sys
import time

HEAD = ("POST / HTTP/1.1\r\nHost: calc.lab\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n")
# The service reads URL-encoded forms of up to 10 MiB.
FORM_SIZE = 10 * 1024 * 1024
# No command runs for longer than this.
LIMIT = 90.0


def connect(host, port, source, timeout=2.0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def status_of(data):
    """The status code of the first response in data, or None."""
    if not data.startswith(b"HTTP/"):
        return None
    try:
        return int(data.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None


def read_answer(s, deadline):
    """Reads until the peer closes or the deadline; returns the bytes and how
    the connection ended ("closed", "reset" or "open")."""
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, "open"
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return data, "open"
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "closed"
        data += chunk


def greedy(host, port, source, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 100)), hard))
    head = HEAD.format(1000).encode()
    conns, refused_connect = [], 0
    t0 = time.monotonic()
    for _ in range(count):
        try:
            s = connect(host, port, source)
            s.sendall(head)
            s.setblocking(False)
            conns.append(s)
        except OSError:
            refused_connect += 1
        if time.monotonic() - t0 > LIMIT / 3:
            break
    opened = time.monotonic() - t0
    # Answers and closes come at once; what is still open after a second is
    # held by the proxy (it waits for the body).
    time.sleep(1.0)
    held = closed = 0
    statuses = {}
    for s in conns:
        try:
            data = s.recv(65536)
        except BlockingIOError:
            held += 1
            continue
        except OSError:
            closed += 1
            continue
        if not data:
            closed += 1
            continue
        code = status_of(data)
        statuses[code] = statuses.get(code, 0) + 1
    for s in conns:
        s.close()
    answered = " ".join(f"{n}x{c}" for c, n in sorted(statuses.items(), key=str)) or "none"
    print(f"greedy: {count} connections in {opened:.2f}s; held {held}, refused "
          f"{refused_connect + closed + sum(statuses.values())} (connect {refused_connect}, "
          f"closed {closed}, answered {answered})")


def slow(host, port, source, interval, seconds):
    t0 = time.monotonic()
    s = connect(host, port, source)
    s.sendall(HEAD.format(1024 * 1024).encode())
    data, how = b"", "open"
    while time.monotonic() - t0 < seconds:
        data, how = read_answer(s, min(t0 + seconds, time.monotonic() + interval))
        if how != "open" or data:
            break
        try:
            s.sendall(b"p")
        except OSError:
            how = "reset"
            break
    took = time.monotonic() - t0
    s.close()
    if how == "open" and not data:
        print(f"slow: not cut after {took:.1f}s")
    else:
        print(f"slow: cut after {took:.1f}s ({how}, status {status_of(data)})")


def silent(host, port, source):
    t0 = time.monotonic()
    s = connect(host, port, source)
    data, how = read_answer(s, t0 + LIMIT)
    s.close()
    print(f"silent: closed after {time.monotonic() - t0:.1f}s ({how}, {len(data)} bytes)")


def form(host, port, source, piece, pause):
    prefix = b"a=3&b=4&pad="
    body = prefix + b"p" * (FORM_SIZE - len(prefix))
    t0 = time.monotonic()
    s = connect(host, port, source, timeout=30.0)
    s.sendall(HEAD.format(len(body)).encode())
    for i in range(0, len(body), piece):
        s.sendall(body[i:i + piece])
        if pause:
            time.sleep(pause)
        if time.monotonic() - t0 > LIMIT:
            break
    # The page for a=3, b=4 has the sum; an answer ends with the body.
    data, how = b"", "open"
    deadline = time.monotonic() + 10
    while b"</html>" not in data and how == "open" and time.monotonic() < deadline:
        more, how = read_answer(s, min(deadline, time.monotonic() + 0.2))
        data += more
    s.close()
    page = "with its sum" if b"<td>7.000000</td>" in data else "without its sum"
    print(f"form: {len(body)} bytes in pieces of {piece} every {pause}s: status "
          f"{status_of(data)} {page} after {time.monotonic() - t0:.1f}s")


def rate(host, port, source, count):
    s = connect(host, port, source, timeout=5.0)
    request = b"GET /?a=1&b=1 HTTP/1.1\r\nHost: calc.lab\r\n\r\n"
    ok = limited = other = 0
    buf = b""
    t0 = time.monotonic()
    sent = 0
    while sent < count and time.monotonic() - t0 < LIMIT / 3:
        batch = min(50, count - sent)
        s.sendall(request * batch)
        sent += batch
        got = 0
        while got < batch:
            # Each answer is a head and a body of Content-Length bytes.
            while b"\r\n\r\n" not in buf:
                more = s.recv(65536)
                if not more:
                    raise SystemExit(f"rate: closed after {ok + limited + other} answers")
                buf += more
            head, rest = buf.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(rest) < length:
                more = s.recv(65536)
                if not more:
                    raise SystemExit("rate: closed in an answer")
                rest += more
            buf = rest[length:]
            code = status_of(head)
            if code == 200:
                ok += 1
            elif code == 429:
                limited += 1
            else:
                other += 1
            got += 1
    s.close()
    took = time.monotonic() - t0
    print(f"rate: {sent} requests in {took:.2f}s: {ok} x 200, {limited} x 429, {other} other")


def main(argv):
    if len(argv) < 5:
        sys.exit(__doc__)
    cmd, host, port, source = argv[1], argv[2], int(argv[3]), argv[4]
    args = argv[5:]
    if cmd == "greedy":
        greedy(host, port, source, int(args[0]))
    elif cmd == "slow":
        slow(host, port, source, float(args[0]), min(LIMIT, float(args[1]) if len(args) > 1 else LIMIT))
    elif cmd == "silent":
        silent(host, port, source)
    elif cmd == "form":
        form(host, port, source, int(args[0]), float(args[1]))
    elif cmd == "rate":
        rate(host, port, source, int(args[0]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
