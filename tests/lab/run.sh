#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Calc instances behind HAProxy and nginx in the lab of scripts/lab.sh, with
# the deployed configurations (deploy/haproxy.cfg, deploy/nginx-proxy.conf).
# Three instances over IPv4, then two over IPv6 only. Through either proxy:
# every answer, in plain HTTP and through TLS as HTTP/2 and HTTP/1.1, is the
# instance's own, TLS answers carry Strict-Transport-Security, no answer
# names a proxy version, and plain HTTP on port 80 is sent to HTTPS at the
# site's name (tests/lab/answers.sh); each request has its JSON line in the
# proxy's access log, naming the instance; the faults the edge exists to
# absorb cost the clients nothing: every instance slow to connect, an
# instance killed and started again, an instance hung and let go on (while
# honest 10 MiB forms, one of them slow, get their pages); multiplexed
# HTTP/2 stays steady from one run to the next; one greedy address is
# refused beyond its limits while another is served; slow clients are cut
# within their deadlines.
# Usage: tests/lab/run.sh [path/to/calc]; skips, saying why in one line,
# where network namespaces cannot be made.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
export LAB_CALC=${1:-$repo/build/release/calc}
# Namespaces are named after LAB_NAME (default calctest) and this process.
export LAB_NAME=${LAB_NAME:-calctest}$$
export LAB_DIR=$repo/build/lab-test-$$
lab=$repo/scripts/lab.sh

if ! reason=$("$lab" check); then
  echo "lab test skipped: $reason"
  exit 0
fi

forms_pid=""
trap '[ -z "$forms_pid" ] || kill "$forms_pid" 2>/dev/null || true; "$lab" down >/dev/null || true' EXIT
trap 'exit 130' INT TERM

# shellcheck source=tests/lib/results.sh
. "$(dirname "$0")/../lib/results.sh"

run() { # NAME COMMAND...: one check
  local name=$1 status=0
  shift
  "$@" || status=$?
  result "$name" "$status"
}

# access_log_check FAMILY: a request through each proxy's TLS listener, with
# a mark of its own in the query, has one JSON line in that proxy's access
# log with the fields an operator needs, status 200 and the address of an
# instance of the lab (of FAMILY) that answered; four requests reach more
# than one instance.
access_log_check() {
  local family=$1 mark="logcheck$$x$RANDOM"
  # shellcheck disable=SC2016
  "$lab" client bash -c 'for i in 1 2 3 4; do
      curl -sf -o /dev/null --cacert "$LAB_CA" "$LAB_HAPROXY_TLS/?a=1&b=1&mark='"$mark"'$i" &&
      curl -sf -o /dev/null --cacert "$LAB_CA" "$LAB_NGINX_TLS/?a=1&b=1&mark='"$mark"'$i" || exit 1
    done' || return 1
  # nginx writes its buffer within a second.
  sleep 1.5
  python3 - "$mark" "$family" "$LAB_DIR/haproxy.log" "$LAB_DIR/nginx/access.log" <<'PY'
import ipaddress, json, sys
mark, family, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
fields = {"time", "client", "request", "status", "bytes", "upstream", "total_s", "total_ms",
          "upstream_connect_s", "upstream_connect_ms", "upstream_response_s",
          "upstream_response_ms"}
ok = True
for path in files:
    lines = [json.loads(l) for l in open(path, errors="replace") if l.startswith("{") and mark in l]
    seen = set()
    for line in lines:
        address = line.get("upstream_address") or line.get("upstream", "").rsplit(":", 1)[0]
        address = ipaddress.ip_address(address.strip("[]"))
        need = {k for k in fields if k in line} | {"time", "client", "request", "status"}
        missing = [k for k in need if k not in line]
        if (missing or line["status"] != 200 or address.version != family
                or not line["request"].startswith("GET /?a=1&b=1&mark=")):
            print(f"{path}: bad line {line} (missing {missing})")
            ok = False
        seen.add(address)
    print(f"{path.rsplit('/', 1)[-1]}: {len(lines)} lines, instances {sorted(map(str, seen))}")
    ok = ok and len(lines) == 4 and len(seen) > 1
sys.exit(0 if ok else 1)
PY
}

"$lab" up 3
run "answers through HAProxy and nginx, plain and TLS, are the instance's own" \
  "$lab" client "$repo/tests/lab/answers.sh"
run "every request has its JSON line in each proxy's access log, with the instance" \
  access_log_check 4

# lab.sh's scenarios fail on any client error (wrk gives up on a request
# after 5 s), and, through HAProxy, when it did not take the instance out of
# rotation and back. Slow connects come first, while the proxies have few
# connections to the instances open: the load needs new ones.
for proxy in haproxy nginx; do
  run "every instance's connects slow (a lost SYN each) under load through $proxy: no 5xx beyond the requests in flight" \
    "$lab" slowconnect 6 "$proxy"
done
# Killed, an instance refuses connections; stopped with SIGSTOP for 3 s, it
# still accepts them, and the requests sent to it must be retried elsewhere
# within the client's 2 s. Restarting an instance behind nginx, as
# docs/deploying.md does it, is the same to nginx as a kill: the service ends
# at once.
for proxy in haproxy nginx; do
  run "an instance killed and restarted under load through $proxy: no client errors" \
    "$lab" failover 6 "$proxy"
done
# Honest large forms through both proxies while an instance hangs behind
# each, and after: the slow one takes 48 s.
"$lab" forms 50 >"$LAB_DIR/forms.log" 2>&1 &
forms_pid=$!
for proxy in haproxy nginx; do
  run "an instance hung (SIGSTOP) and let go on under load through $proxy: no client errors" \
    env LAB_CLIENT_TIMEOUT=2s "$lab" hang 9 "$proxy"
done
for proxy in haproxy nginx; do
  run "multiplexed HTTP/2 through $proxy: no failed stream, a second run like the first" \
    "$lab" h2 3 "$proxy"
done
run "one address with 4,000 connections and a flood of requests is refused beyond its limits, another is served" \
  "$lab" greedy
run "slow bodies and silent TLS connections are cut within their deadlines" "$lab" slowbody
status=0
wait "$forms_pid" || status=$?
forms_pid=""
cat "$LAB_DIR/forms.log"
result "10 MiB forms, at full speed and in 64 KiB pieces every 300 ms, get their pages through both proxies" "$status"
"$lab" down

# Instances with IPv6 addresses alone.
LAB_FAMILY=6 "$lab" up 2
run "IPv6-only instances: answers through HAProxy and nginx are the instance's own" \
  "$lab" client "$repo/tests/lab/answers.sh"
run "IPv6-only instances: the access logs name them" access_log_check 6
for proxy in haproxy nginx; do
  run "IPv6-only instances: one killed and restarted under load through $proxy: no client errors" \
    "$lab" failover 6 "$proxy"
done

summary lab
