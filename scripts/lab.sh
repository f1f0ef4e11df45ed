#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A lab of K calc instances behind HAProxy and nginx, built of network
# namespaces on this machine. Every instance listens on port 9001 of all its
# addresses, so each gets a namespace of its own, with one address on a
# bridge that lives in a namespace of the lab's own; HAProxy and nginx share
# a balancer namespace and the load comes from a client namespace. Nothing
# is reachable from outside the lab, and the lab reaches nothing outside it.
#
#   scripts/lab.sh up K         K instances (1-9) behind HAProxy and nginx in
#                               the balancer: TLS (HTTP/2 and HTTP/1.1) on
#                               443 and 8443, redirects to it on 80 and 8080,
#                               and plain HTTP, for comparison, on 8000 and
#                               8081; a throw-away certificate for its
#                               addresses
#   scripts/lab.sh down         stops and removes everything "up" made
#   scripts/lab.sh bench [SECONDS] [CONNECTIONS] [haproxy|nginx|direct] [http|https|h2]
#                               keep-alive GET /?a=1&b=2, one request at a
#                               time per connection: plain HTTP/1.1 or
#                               HTTP/1.1 over TLS with wrk, HTTP/2 over TLS
#                               with h2load; through a proxy or to instance
#                               1; with the CPU time per request of the
#                               proxy and of the instances
#   scripts/lab.sh failover [SECONDS] [haproxy|nginx]
#                               wrk through HAProxy (or nginx); instance K is
#                               killed a third of the way in and started
#                               again at two thirds; reports client errors,
#                               the time until HAProxy took it out of
#                               rotation and the time until it was back.
#                               Fails on any client error.
#   scripts/lab.sh hang [SECONDS] [haproxy|nginx]
#                               the same with instance K stopped (SIGSTOP)
#                               and let go on (SIGCONT): a hung instance
#   scripts/lab.sh slowconnect [SECONDS] [haproxy|nginx]
#                               wrk with 512 connections while every
#                               instance drops the first SYN of each new
#                               connection (nftables), so every connect
#                               takes a second, until two thirds of the way;
#                               fails on any client error or 5xx
#   scripts/lab.sh h2 [SECONDS] [haproxy|nginx]
#                               h2load -c64 -m10 over TLS twice back to
#                               back; fails on a failed stream, a second
#                               run more than 10 % slower than the first or
#                               opening more than 2,000 connections to the
#                               instances
#   scripts/lab.sh greedy       one client address opens 4,000 connections,
#                               then floods requests, through each proxy;
#                               fails unless it is refused beyond its limits
#                               while another address is served
#   scripts/lab.sh slowbody     slow bodies and a silent TLS connection
#                               through both proxies; fails unless each is
#                               cut within its deadline
#   scripts/lab.sh forms [SECONDS]
#                               10 MiB forms through both proxies, one in
#                               64 KiB pieces every 300 ms, others at full
#                               speed; fails unless each gets its page
#   scripts/lab.sh restart N [SECONDS]
#                               restarts instance N (SIGTERM, SECONDS without
#                               it, start) and waits until HAProxy has it
#                               back in rotation
#   scripts/lab.sh drain N      drains instance N in HAProxy (admin socket,
#                               with socat), restarts it when nothing is in
#                               flight there, makes it ready again
#   scripts/lab.sh client CMD [ARG...]
#                               runs CMD in the client namespace (from the
#                               load generator's address) with
#                               base URLs set: LAB_DIRECT (instance 1),
#                               LAB_HAPROXY and LAB_NGINX (plain HTTP),
#                               LAB_HAPROXY_TLS and LAB_NGINX_TLS (HTTPS),
#                               the same with TLS6 (over IPv6), and
#                               LAB_*_REDIRECT[6] (their port-80 listeners);
#                               LAB_CA is the certificate to trust
#   scripts/lab.sh check        says in one line why the lab cannot run
#                               here (status 1), or nothing (status 0)
#
# Needs root; "up" installs iproute2, haproxy, nginx, wrk, h2load, openssl,
# socat, curl, nftables and python3 when they are missing
# (scripts/install-deps.sh lab; scripts/lab-client.py is the greedy and slow
# clients) and
# builds build/release/calc when it is not there. With at least K+9 cores
# each instance runs on one core, the proxies on four and the client (wrk,
# h2load) on four; LAB_PIN=0 turns that off.
# Environment: LAB_NAME (namespace prefix, default calclab), LAB_DIR (its
# files, default build/lab-NAME), LAB_CALC (default build/release/calc),
# LAB_HAPROXY_CFG (default deploy/haproxy.cfg), LAB_NGINX_CONF (default
# deploy/nginx-proxy.conf), LAB_FAMILY (6: instances with an IPv6 address
# alone, reached over IPv6; default 4: an address of each family, reached
# over IPv4), LAB_CLIENT_TIMEOUT (how long wrk waits for an
# answer before it counts an error, default 5s), LAB_KEEP=1 (an "up" that
# fails leaves what it made, with the logs, for a look; "down" removes it).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
name=${LAB_NAME:-calclab}
dir=${LAB_DIR:-$repo/build/lab-$name}
calc=${LAB_CALC:-$repo/build/release/calc}
haproxy_cfg=${LAB_HAPROXY_CFG:-$repo/deploy/haproxy.cfg}
nginx_conf=${LAB_NGINX_CONF:-$repo/deploy/nginx-proxy.conf}

# The range set aside for benchmark networks; it exists only on the bridge.
net=198.18.16
bal_ip=$net.2
cli_ip=$net.3
# Two more client addresses, not exempt from the proxies' per-client limits
# as cli_ip (the load generator) is: one for a greedy client, one for an
# ordinary client beside it.
cli_ip_greedy=$net.4
cli_ip_other=$net.5
# The balancer and the client have IPv6 addresses too, from the range set
# aside for benchmarks.
net6=2001:2:0:16
bal_ip6=$net6::2
cli_ip6=$net6::3
# Instances have an address of each family; with LAB_FAMILY=6 they have the
# IPv6 one alone and the proxies reach them over IPv6.
family=${LAB_FAMILY:-4}
instance_ip4() { echo "$net.$((10 + $1))"; }
instance_ip6() { echo "$net6::$((10 + $1))"; }
# The address the proxies and the lab reach instance I at, and the same as
# an URL's host.
instance_ip() { if [ "$family" = 6 ]; then instance_ip6 "$1"; else instance_ip4 "$1"; fi; }
instance_host() { if [ "$family" = 6 ]; then echo "[$(instance_ip6 "$1")]"; else instance_ip4 "$1"; fi; }
ns_hub=$name-net
ns_bal=$name-bal
ns_cli=$name-cli
ns_instance() { echo "$name-i$1"; }

say() { echo "lab: $*"; }
die() { echo "lab: $*" >&2; exit 1; }

# Why the lab cannot run here, or nothing when it can.
unavailable() {
  if [ "$(id -u)" -ne 0 ]; then echo "network namespaces need root"; return; fi
  if ! command -v ip >/dev/null; then echo "no ip command (Debian's iproute2)"; return; fi
  # The proxies listen on IPv6 too, and the lab tests them there.
  if [ ! -d /proc/sys/net/ipv6 ]; then echo "no IPv6 in this kernel"; return; fi
  local probe=$name-probe$$ err
  if ! err=$(ip netns add "$probe" 2>&1); then
    echo "network namespaces cannot be made here: $err"
    return
  fi
  ip netns del "$probe"
}

# --- processes: started here, recorded as "namespace pid", ended by pid ----

alive() {
  [ -e "/proc/$1" ] || return 1
  local state
  state=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# True when pid runs in namespace ns: a recorded pid that was reused by some
# other process is left alone.
in_namespace() {
  ip netns pids "$1" 2>/dev/null | grep -qx "$2"
}

# start LABEL NAMESPACE CPUS COMMAND...: in the background, detached from the
# caller's terminal; ip netns exec, setsid and taskset each exec the next, so
# $! is the pid of COMMAND itself.
start() {
  local label=$1 ns=$2 cpus=$3
  shift 3
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  ip netns exec "$ns" setsid "${pin[@]}" "$@" </dev/null >>"$dir/$label.log" 2>&1 &
  echo "$ns $!" >"$dir/$label.pid"
}

# stop LABEL [SIGNAL]: signal the recorded process, wait until it is gone.
stop() {
  local label=$1 signal=${2:-TERM} ns pid
  [ -f "$dir/$label.pid" ] || return 0
  read -r ns pid <"$dir/$label.pid"
  if alive "$pid" && in_namespace "$ns" "$pid"; then
    kill "-$signal" "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; sleep 0.1; fi
  fi
  rm -f "$dir/$label.pid"
}

pid_of() { awk '{ print $2 }' "$dir/$1.pid"; }

# --- namespaces: recorded as they are made, removed in reverse order -------

add_namespace() {
  ip netns add "$1"
  echo "$1" >>"$dir/namespaces"
  ip -n "$1" link set lo up
}

# attach NAMESPACE PORTNAME ADDRESS [IPV6-ADDRESS]: a veth pair from the
# bridge; an empty ADDRESS gives no IPv4 address.
attach() {
  local ns=$1 port=$2 address=$3 address6=${4:-}
  ip -n "$ns_hub" link add "$port" type veth peer name eth0 netns "$ns"
  ip -n "$ns_hub" link set "$port" master br0 up
  [ -z "$address" ] || ip -n "$ns" addr add "$address/24" dev eth0
  [ -z "$address6" ] || ip -n "$ns" addr add "$address6/64" dev eth0 nodad
  ip -n "$ns" link set eth0 up
}

# Processes still inside a namespace of the lab: ones of the programs the lab
# runs (nginx workers, for instance) are ended; any other is only reported.
end_leftovers() {
  local ns=$1 pid exe
  for pid in $(ip netns pids "$ns" 2>/dev/null); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "$exe" in
      "$(readlink -f "$calc")" | */haproxy | */nginx | */wrk | */h2load | */curl | */python3*)
        kill -KILL "$pid" 2>/dev/null || true ;;
      *) say "process $pid ($exe) still runs in namespace $ns; left alone" >&2 ;;
    esac
  done
}

teardown() {
  [ -d "$dir" ] || return 0
  local label ns
  for label in nginx haproxy $(cd "$dir" && ls -- i*.pid 2>/dev/null | sed 's/\.pid$//'); do
    stop "$label"
  done
  if [ -f "$dir/namespaces" ]; then
    for ns in $(tac "$dir/namespaces"); do
      end_leftovers "$ns"
      ip netns del "$ns" 2>/dev/null || true
    done
  fi
  rm -rf "$dir"
}

# --- state ------------------------------------------------------------------

load() {
  [ -f "$dir/state" ] || die "no lab is up (no $dir/state); run: scripts/lab.sh up K"
  # shellcheck source=/dev/null
  . "$dir/state"
}

# Waits until COMMAND... succeeds, 50 tries 0.1 s apart.
await() {
  local what=$1
  shift
  for _ in $(seq 50); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "$what did not come up (logs in $dir)"
}

in_cli() { ip netns exec "$ns_cli" "$@"; }

answers_sum() { # BASE: the page for 1 + 1 has the sum
  in_cli curl -sf --max-time 1 "$1/?a=1&b=1" | grep -q '<td>2.000000</td>'
}

# Status of every server of backend calc from HAProxy's stats page, e.g.
# "calc1 UP" per line.
server_states() {
  ip netns exec "$ns_bal" curl -s --max-time 1 "http://127.0.0.1:8404/;csv" |
    awk -F, '$1 == "calc" && $2 != "BACKEND" { print $2, $18 }'
}

all_up() { [ "$(server_states | grep -c ' UP$')" -eq "$1" ]; }

# The core of instance I from the space-separated list instance_cpus, or
# nothing when the lab is not pinned.
instance_cpu() {
  local cpus
  read -r -a cpus <<<"${instance_cpus:-}"
  echo "${cpus[$(($1 - 1))]:-}"
}

start_instance() {
  start "i$1" "$(ns_instance "$1")" "$(instance_cpu "$1")" "$calc"
}

# --- commands ---------------------------------------------------------------

cmd_up() {
  local k=${1:-}
  [[ "$k" =~ ^[1-9]$ ]] || die "usage: scripts/lab.sh up K (K from 1 to 9)"
  local reason
  reason=$(unavailable)
  [ -z "$reason" ] || die "cannot run: $reason"
  [ ! -e "$dir/state" ] && [ ! -e "$dir/namespaces" ] || die "a lab is up in $dir already; run: scripts/lab.sh down"
  local tool
  for tool in haproxy nginx wrk h2load openssl socat curl nft python3; do
    command -v "$tool" >/dev/null || { "$repo/scripts/install-deps.sh" lab; break; }
  done
  for tool in haproxy nginx wrk h2load openssl socat curl nft python3 taskset setsid; do
    command -v "$tool" >/dev/null || die "$tool is missing"
  done
  if [ ! -x "$calc" ] && [ -z "${LAB_CALC:-}" ]; then
    "$repo/scripts/install-deps.sh" build
    cmake -S "$repo" -B "$repo/build/release" -DCMAKE_BUILD_TYPE=Release -DCALC_TESTS=OFF \
      -DCALC_BENCH=OFF >/dev/null
    cmake --build "$repo/build/release" --target calc -j "$(nproc)" >/dev/null
  fi
  [ -x "$calc" ] || die "no service binary at $calc"
  haproxy_bin=$(command -v haproxy)
  nginx_bin=$(command -v nginx)

  mkdir -p "$dir"
  trap 'trap - EXIT INT TERM; say "interrupted; removing what was made" >&2; teardown; exit 130' INT TERM
  # shellcheck disable=SC2154
  trap 'status=$?; trap - EXIT INT TERM; if [ "$status" -ne 0 ] && [ -z "${LAB_KEEP:-}" ]; then teardown; fi; exit "$status"' EXIT

  # One core per instance, four for the proxies, four for wrk, when there
  # are enough; otherwise nothing is pinned.
  local cores i
  cores=$(nproc)
  instance_cpus="" proxy_cpus="" client_cpus=""
  if [ "${LAB_PIN:-1}" != 0 ] && [ "$cores" -ge $((k + 9)) ]; then
    instance_cpus=$(seq -s ' ' 1 "$k")
    proxy_cpus=$((k + 1))-$((k + 4))
    client_cpus=$((k + 5))-$((k + 8))
  fi
  [[ "$family" =~ ^[46]$ ]] || die "LAB_FAMILY is 4 or 6, not $family"
  printf "k=%s\ninstance_cpus='%s'\nproxy_cpus=%s\nclient_cpus=%s\nfamily=%s\n" \
    "$k" "$instance_cpus" "$proxy_cpus" "$client_cpus" "$family" >"$dir/state.new"

  add_namespace "$ns_hub"
  ip -n "$ns_hub" link add br0 type bridge
  ip -n "$ns_hub" link set br0 up
  add_namespace "$ns_bal"
  attach "$ns_bal" bal "$bal_ip" "$bal_ip6"
  add_namespace "$ns_cli"
  attach "$ns_cli" cli "$cli_ip" "$cli_ip6"
  ip -n "$ns_cli" addr add "$cli_ip_greedy/24" dev eth0
  ip -n "$ns_cli" addr add "$cli_ip_other/24" dev eth0
  local ip4
  for i in $(seq "$k"); do
    add_namespace "$(ns_instance "$i")"
    ip4=$(instance_ip4 "$i")
    [ "$family" != 6 ] || ip4=""
    attach "$(ns_instance "$i")" "i$i" "$ip4" "$(instance_ip6 "$i")"
  done

  for i in $(seq "$k"); do
    start_instance "$i"
  done
  for i in $(seq "$k"); do
    await "instance $i" in_cli curl -s -o /dev/null --max-time 1 "http://$(instance_host "$i"):9001/"
  done

  # A throw-away certificate for the balancer's addresses, valid for two
  # days: calc.crt and calc.key for nginx, both in calc.pem for HAProxy.
  # Clients of the lab trust calc.crt alone.
  mkdir -p "$dir/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=calc.lab" -addext "subjectAltName=DNS:calc.lab,IP:$bal_ip,IP:$bal_ip6" \
    -keyout "$dir/tls/calc.key" -out "$dir/tls/calc.crt" 2>/dev/null ||
    die "openssl could not make the lab's certificate"
  cat "$dir/tls/calc.crt" "$dir/tls/calc.key" >"$dir/tls/calc.pem"
  chmod 600 "$dir/tls/calc.key" "$dir/tls/calc.pem"

  # The instances' addresses for the proxies' server lines.
  local hosts="" i
  for i in $(seq "$k"); do hosts="$hosts $(instance_host "$i")"; done

  # HAProxy with the deployed configuration: only the server lines (those of
  # each backend, for K instances), the certificate, the stats socket, the
  # log target (its standard output: haproxy.log), the site's names (calc.lab
  # and the balancer's addresses) and the addresses exempt from per-client
  # limits (the load generator's) are the lab's, with a plain-HTTP listener
  # on port 8000 beside TLS, and maxconn is lowered when this machine's
  # open-file limit cannot fit two descriptors for each.
  local files
  files=$(ulimit -Hn)
  [ "$files" = unlimited ] && files=1048576
  awk -v hosts="$hosts" -v sock="$dir/haproxy.sock" -v fit=$(((files - 1000) / 2)) \
    -v pem="$dir/tls/calc.pem" -v names="calc.lab $bal_ip [$bal_ip6]" \
    -v unlimited="$cli_ip $cli_ip6" '
    /^(backend|frontend|listen)[ \t]/ { done = 0 }
    /^[ \t]*server[ \t]/ {
      if (!done) {
        prefix = $2
        sub(/[0-9]+$/, "", prefix)
        opts = ""
        for (j = 4; j <= NF; j++) opts = opts " " $j
        n = split(hosts, h, " ")
        for (i = 1; i <= n; i++) printf "    server %s%d %s:9001%s\n", prefix, i, h[i], opts
        done = 1
      }
      next
    }
    /^[ \t]*stats socket/ { print "    stats socket " sock " mode 600 level admin"; next }
    /^[ \t]*log[ \t]+\/dev\/log/ { print "    log stdout format raw local0 info"; next }
    /^[ \t]*maxconn[ \t]+[0-9]+/ && $2 > fit { print "    maxconn " fit; next }
    /^[ \t]*acl[ \t]+unlimited[ \t]/ { $0 = $0 " " unlimited }
    /^[ \t]*acl[ \t]+site_name[ \t]/ { gsub(/calc\.example\.org/, names) }
    { gsub(/calc\.example\.org/, "calc.lab") }
    / crt [^ ]+/ { sub(/ crt [^ ]+/, " crt " pem) }
    { print }
    /^frontend[ \t]+calc$/ { print "    bind :8000" }' "$haproxy_cfg" >"$dir/haproxy.cfg"
  ip netns exec "$ns_bal" "$haproxy_bin" -c -q -f "$dir/haproxy.cfg" ||
    die "HAProxy refuses $dir/haproxy.cfg"
  start haproxy "$ns_bal" "$proxy_cpus" "$haproxy_bin" -db -f "$dir/haproxy.cfg"

  # nginx with the deployed http-level file included by a main file of the
  # lab's: only the upstream's server lines (K of each kind: the ones with
  # the same parameters), the certificate, the ports (8080 for 80, 8443 for
  # 443), the access log's file (nginx/access.log), the site's names and the
  # addresses exempt from per-client limits are the lab's, with a plain-HTTP
  # listener on port 8081 beside TLS.
  mkdir -p "$dir/nginx"
  awk -v hosts="$hosts" -v crt="$dir/tls/calc.crt" -v key="$dir/tls/calc.key" \
    -v logfile="$dir/nginx/access.log" -v bal="$bal_ip" -v bal6="[$bal_ip6]" \
    -v cli="$cli_ip" -v cli6="$cli_ip6" '
    /^[ \t]*server[ \t]+[^ \t{]+:[0-9]+/ {
      opts = ""
      for (j = 3; j <= NF; j++) opts = opts " " $j
      if (!(opts in seen)) {
        n = split(hosts, h, " ")
        for (i = 1; i <= n; i++) printf "    server %s:9001%s\n", h[i], opts
        seen[opts] = 1
      }
      next
    }
    /^[ \t]*listen[ \t]/ { sub(/:80 /, ":8080 "); sub(/:80;/, ":8080;"); sub(/ 80;/, " 8080;")
                            sub(/:443 /, ":8443 "); sub(/ 443 /, " 8443 ") }
    /^[ \t]*ssl_certificate[ \t]/ { print "    ssl_certificate " crt ";"; next }
    /^[ \t]*ssl_certificate_key[ \t]/ { print "    ssl_certificate_key " key ";"; next }
    /^[ \t]*access_log[ \t]+\// { sub(/access_log[ \t]+[^ \t;]+/, "access_log " logfile) }
    /^[ \t]*calc\.example\.org[ \t]+\$host;/ {
      print "    " bal " $host;"
      print "    \"" bal6 "\" $host;"
    }
    { gsub(/calc\.example\.org/, "calc.lab") }
    { print }
    /^[ \t]*127\.0\.0\.1[ \t]+1;/ { print "    " cli " 1;"; print "    " cli6 " 1;" }
    /^[ \t]*listen[ \t]+8443 ssl/ { print "    listen 8081;" }' "$nginx_conf" >"$dir/nginx/calc.conf"
  cat >"$dir/nginx/nginx.conf" <<EOF
worker_processes 4;
worker_rlimit_nofile $files;
pid $dir/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections $(((files - 100) / 2)); }
http {
    access_log off;
    client_body_temp_path $dir/nginx/body;
    proxy_temp_path $dir/nginx/proxy;
    fastcgi_temp_path $dir/nginx/fastcgi;
    uwsgi_temp_path $dir/nginx/uwsgi;
    scgi_temp_path $dir/nginx/scgi;
    include $dir/nginx/calc.conf;
}
EOF
  ip netns exec "$ns_bal" "$nginx_bin" -q -t -e stderr -c "$dir/nginx/nginx.conf" ||
    die "nginx refuses $dir/nginx/nginx.conf"
  start nginx "$ns_bal" "$proxy_cpus" "$nginx_bin" -e stderr -c "$dir/nginx/nginx.conf" -g "daemon off;"

  await "HAProxy with $k instances up" all_up "$k"
  await nginx answers_sum "http://$bal_ip:8081"

  cat >"$dir/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests %d\nrequests/s %.0f\np50 %.2f ms\np99 %.2f ms\nmax %.2f ms\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
  io.write(string.format("client errors %d (connect %d, read %d, write %d, timeout %d, status %d)\n",
    e.connect + e.read + e.write + e.timeout + e.status,
    e.connect, e.read, e.write, e.timeout, e.status))
end
LUA
  mv "$dir/state.new" "$dir/state"
  trap - EXIT INT TERM
  say "up: $k instances at $(instance_ip 1)..$(instance_ip "$k"):9001," \
    "HAProxy at $bal_ip:443 (plain :8000), nginx at $bal_ip:8443 (plain :8081), client $cli_ip${proxy_cpus:+" (instances on cores 1-$k, proxies on $proxy_cpus, wrk on $client_cpus)"}"
}

cmd_down() {
  [ -d "$dir" ] || { say "nothing to remove ($dir does not exist)"; return 0; }
  teardown
  say "down: removed"
}

# wrk in the client namespace, bounded by SECONDS; its output ends with the
# report of report.lua.
wrk_run() {
  local seconds=$1 connections=$2 url=$3
  local pin=()
  [ -z "${client_cpus:-}" ] || pin=(taskset -c "$client_cpus")
  in_cli "${pin[@]}" wrk -t4 -c"$connections" -d"${seconds}s" --timeout "${LAB_CLIENT_TIMEOUT:-5s}" \
    -s "$dir/report.lua" "$url"
}
report() { sed -n '/^requests /,$p' "$@"; }

# h2load in the client namespace: HTTP/2 over TLS, one stream at a time on
# each connection (as wrk keeps one request in flight), bounded by SECONDS;
# prints what report.lua prints for wrk, from h2load's log of every request.
h2_run() {
  local seconds=$1 connections=$2 url=$3 streams=${4:-1}
  local pin=()
  [ -z "${client_cpus:-}" ] || pin=(taskset -c "$client_cpus")
  rm -f "$dir/h2load.log"
  in_cli "${pin[@]}" h2load -t4 -c"$connections" -m"$streams" -D "$seconds" -T 5 \
    --log-file="$dir/h2load.log" "$url" >"$dir/h2load.out"
  local summary n
  summary=$(grep '^requests:' "$dir/h2load.out") || { cat "$dir/h2load.out" >&2; return 1; }
  # "requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout"
  read -r -a n <<<"$(echo "$summary" | tr -dc '0-9 ')"
  # Columns of the log: start (µs), status, duration (µs).
  cut -f3 "$dir/h2load.log" | sort -n | awk -v s="$seconds" -v failed="${n[4]}" \
    -v errored="${n[5]}" -v timeout="${n[6]}" '
    { d[NR] = $1 }
    END {
      if (NR == 0) { print "no requests"; exit 1 }
      printf "requests %d\nrequests/s %.0f\np50 %.2f ms\np99 %.2f ms\nmax %.2f ms\n",
        NR, NR / s, d[int(NR * 0.50) + 1] / 1000, d[int(NR * 0.99) + 1] / 1000, d[NR] / 1000
      # h2load counts errored and timed-out requests as failed too.
      printf "client errors %d (errored %d, timeout %d, status %d)\n",
        failed, errored, timeout, failed - errored - timeout
    }' || return 1
  grep '^status codes:' "$dir/h2load.out" || true
  rm -f "$dir/h2load.log"
}

# CPU time (user and system, in clock ticks) of the recorded process LABEL
# and of its children (nginx's workers).
cpu_ticks() {
  local pid children p
  pid=$(pid_of "$1")
  children=$(cat "/proc/$pid/task/"*/children 2>/dev/null)
  # shellcheck disable=SC2086
  for p in $pid $children; do
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null
  done | awk '{ t += $1 } END { print t + 0 }'
}
instances_ticks() {
  local i t=0
  for i in $(seq "$k"); do t=$((t + $(cpu_ticks "i$i"))); done
  echo "$t"
}

cmd_bench() {
  load
  local seconds=${1:-10} connections=${2:-256} via=${3:-haproxy} proto=${4:-http} port
  case "$via:$proto" in
    haproxy:http) port=8000 ;;
    haproxy:https | haproxy:h2) port=443 ;;
    nginx:http) port=8081 ;;
    nginx:https | nginx:h2) port=8443 ;;
    direct:http) port=9001 ;;
    *) die "usage: scripts/lab.sh bench [SECONDS] [CONNECTIONS] [haproxy|nginx|direct] [http|https|h2]" ;;
  esac
  local scheme=https host=$bal_ip label=$via
  [ "$proto" = http ] && scheme=http
  [ "$via" = direct ] && host=$(instance_host 1) label=i1
  local url="$scheme://$host:$port/?a=1&b=2"
  say "bench: $k instances, $connections connections for ${seconds}s through $via, $proto"
  local proxy0 inst0
  proxy0=$(cpu_ticks "$label") inst0=$(instances_ticks)
  if [ "$proto" = h2 ]; then
    h2_run "$seconds" "$connections" "$url"
  else
    wrk_run "$seconds" "$connections" "$url" | report
  fi | tee "$dir/bench.out"
  # CPU time per request of the proxy and of the instances, in µs.
  awk -v p="$(($(cpu_ticks "$label") - proxy0))" -v i="$(($(instances_ticks) - inst0))" \
    -v hz="$(getconf CLK_TCK)" -v via="$via" '
    /^requests / { n = $2 }
    END {
      if (!n) exit
      if (via != "direct") printf "CPU per request: %s %.1f us, ", via, p / hz * 1e6 / n
      else printf "CPU per request: "
      printf "instances %.1f us\n", i / hz * 1e6 / n
    }' "$dir/bench.out"
}

# slow_connects on|off: every instance drops the first SYN of each new
# connection to its port 9001, as a lossy or overloaded network would; the
# SYN sent again a second later gets through, so every connect takes about
# a second. nftables in the instance's own namespace, IPv4 and IPv6.
slow_connects() {
  local i ns
  for i in $(seq "$k"); do
    ns=$(ns_instance "$i")
    ip netns exec "$ns" nft delete table inet lab 2>/dev/null || true
    [ "$1" = on ] || continue
    ip netns exec "$ns" nft -f - <<'NFT'
table inet lab {
  set seen4 { type ipv4_addr . inet_service; flags dynamic, timeout; timeout 30s; }
  set seen6 { type ipv6_addr . inet_service; flags dynamic, timeout; timeout 30s; }
  chain input {
    type filter hook input priority 0;
    tcp dport 9001 tcp flags & (syn | ack) == syn ip saddr . tcp sport @seen4 accept
    tcp dport 9001 tcp flags & (syn | ack) == syn add @seen4 { ip saddr . tcp sport } drop
    tcp dport 9001 tcp flags & (syn | ack) == syn ip6 saddr . tcp sport @seen6 accept
    tcp dport 9001 tcp flags & (syn | ack) == syn add @seen6 { ip6 saddr . tcp sport } drop
  }
}
NFT
  done
}

# Access logs: emptied before a scenario, so that what they hold after it
# is its own; 5xx counts the answers of status 500-599 in one.
access_log_of() { case "$1" in haproxy) echo "$dir/haproxy.log" ;; nginx) echo "$dir/nginx/access.log" ;; esac; }
empty_access_logs() { : >"$dir/haproxy.log"; : >"$dir/nginx/access.log"; }
count_5xx() {
  # nginx writes its buffer within a second.
  sleep 1.1
  grep -c '"status":5[0-9][0-9],' "$(access_log_of "$1")" || true
}

# disrupt NAME SECONDS PROXY: wrk through PROXY (haproxy or nginx), 64
# connections; a third of the way in, instance K is killed (failover) or
# stopped with SIGSTOP (hang), and at two thirds started again or let go on
# with SIGCONT. For slowconnect, 512 connections (more than the proxies have
# kept open to the instances), and every instance's connects take a second
# (slow_connects) from before the start to two thirds. Reports the clients'
# figures, the 5xx of the proxy's access log and, for HAProxy, its view of
# the instance (for slowconnect: when the first instance went out, and when
# all were back); fails on any client error (wrk gives up on a request after
# LAB_CLIENT_TIMEOUT, 5 s), but for slowconnect on 5xx beyond the requests in
# flight (one per connection) and on any other client error, on a p99 of 300 ms or
# more for hang (a hung instance costs a request 250 ms), and when HAProxy
# did not take the victim out of rotation and back.
disrupt() {
  local scenario=$1 seconds=$2 via=$3 victim=$k port connections=64
  [ "$k" -ge 2 ] || die "$scenario needs at least 2 instances (up 2 or more)"
  [[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -ge 3 ] || die "usage: scripts/lab.sh $scenario [SECONDS >= 3] [haproxy|nginx]"
  case "$via" in
    haproxy) port=8000 ;;
    nginx) port=8081 ;;
    *) die "usage: scripts/lab.sh $scenario [SECONDS >= 3] [haproxy|nginx]" ;;
  esac
  [ "$scenario" = slowconnect ] && connections=512
  all_up "$k" || die "not every instance is up: $(server_states | tr '\n' ' ')"
  empty_access_logs

  wrk_pid="" poll_pid=""
  # shellcheck disable=SC2317
  end_helpers() {
    local p
    for p in $wrk_pid $poll_pid; do
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    done
  }
  # Interrupted, it leaves the lab as "up" made it: the victim runs again.
  # shellcheck disable=SC2317
  resume_victim() {
    if [ "$scenario" = slowconnect ]; then
      slow_connects off
    elif [ ! -f "$dir/i$victim.pid" ]; then
      start_instance "$victim"
    else
      local ns pid
      read -r ns pid <"$dir/i$victim.pid"
      ! in_namespace "$ns" "$pid" || kill -CONT "$pid" 2>/dev/null || true
    fi
  }
  trap 'end_helpers; resume_victim; exit 130' INT TERM
  trap 'end_helpers' EXIT

  # HAProxy's view of the victim (the first instance not up, for
  # slowconnect), about every 20 ms, with the time.
  local watch="calc$victim"
  [ "$scenario" = slowconnect ] && watch=any
  ip netns exec "$ns_bal" bash -c '
    end=$(( $(date +%s) + $1 ))
    while [ "$(date +%s)" -lt "$end" ]; do
      s=$(curl -s --max-time 1 "http://127.0.0.1:8404/;csv" |
          awk -F, -v sv="$2" '\''$1 == "calc" && $2 !~ /^(BACK|FRONT)END$/ && (sv == "any" || $2 == sv) {
            seen = 1
            if (!p && (sv != "any" || $18 !~ /^UP/)) { print $18; p = 1 }
          }
          END { if (seen && !p) print "UP" }'\'')
      echo "$(date +%s.%N) ${s:-none}"
      sleep 0.02
    done' poll "$((seconds + 5))" "$watch" >"$dir/poll.log" &
  poll_pid=$!

  local hurt=killed healed="started again" at_hurt=$((seconds / 3))s
  [ "$scenario" = hang ] && hurt="stopped (SIGSTOP)" healed="let go on (SIGCONT)"
  [ "$scenario" = slowconnect ] && hurt="slow to connect (first SYN dropped)" healed="quick again" at_hurt="the start"
  local who="instance $victim"
  [ "$scenario" = slowconnect ] && who="every instance"
  say "$scenario: $k instances, $connections connections for ${seconds}s through $via;" \
    "$who is $hurt at $at_hurt and $healed at $((2 * seconds / 3))s"
  local t0 t_hurt t_heal victim_pid
  victim_pid=$(pid_of "i$victim")
  if [ "$scenario" = slowconnect ]; then
    t_hurt=$(date +%s.%N)
    slow_connects on
  fi
  wrk_run "$seconds" "$connections" "http://$bal_ip:$port/?a=1&b=2" >"$dir/$scenario.wrk" &
  wrk_pid=$!
  t0=$(date +%s.%N)
  if [ "$scenario" != slowconnect ]; then
    sleep "$(awk -v s="$seconds" 'BEGIN { print s / 3 }')"
    t_hurt=$(date +%s.%N)
    if [ "$scenario" = hang ]; then
      kill -STOP "$victim_pid"
    else
      stop "i$victim" KILL
    fi
  fi
  sleep "$(awk -v s="$seconds" -v t0="$t0" -v t="$(date +%s.%N)" 'BEGIN { d = t0 + 2 * s / 3 - t; print (d > 0 ? d : 0) }')"
  t_heal=$(date +%s.%N)
  case "$scenario" in
    hang) kill -CONT "$victim_pid" ;;
    slowconnect) slow_connects off ;;
    *) start_instance "$victim" ;;
  esac
  wait "$wrk_pid" || true
  wrk_pid=""
  sleep 0.3
  kill -TERM "$poll_pid" 2>/dev/null || true
  wait "$poll_pid" 2>/dev/null || true
  poll_pid=""

  report "$dir/$scenario.wrk" >"$dir/$scenario.out"
  cat "$dir/$scenario.out"
  local out back errors fives
  out=$(awk -v t="$t_hurt" '$1 >= t && $2 !~ /^UP/ { printf "%.2f", $1 - t; exit }' "$dir/poll.log")
  back=$(awk -v t="$t_heal" '$1 >= t && $2 ~ /^UP/ { printf "%.2f", $1 - t; exit }' "$dir/poll.log")
  fives=$(count_5xx "$via")
  say "5xx in $via's access log: $fives"
  if [ "$scenario" = slowconnect ]; then
    say "every instance $hurt; the first out of HAProxy's rotation after ${out:-never} s"
    say "every instance $healed; all back in HAProxy's rotation after ${back:-never} s"
  else
    say "instance $victim (pid $victim_pid) $hurt; out of HAProxy's rotation after ${out:-never} s"
    say "instance $victim $healed (pid $(pid_of "i$victim")); back in HAProxy's rotation after ${back:-never} s"
  fi
  errors=$(awk '/^client errors/ { print $3 }' "$dir/$scenario.out")
  if [ "$scenario" = slowconnect ]; then
    # A request under way in HAProxy's checked backend when its last
    # instance is taken out cannot move to calc_last and gets a 503: at most
    # the requests in flight then, one per connection. Any other failure
    # (connect, read, write, timeout) counts.
    local status
    status=$(sed -n 's/^client errors .*status \([0-9]*\)).*/\1/p' "$dir/$scenario.out")
    [ "${errors:-x}" = "${status:-y}" ] || die "$scenario: ${errors:-unknown} client errors"
    [ "$fives" -le "$connections" ] ||
      die "$scenario: $fives answers with status 5xx, more than the $connections requests in flight"
  else
    [ "${errors:-x}" = 0 ] || die "$scenario: ${errors:-unknown} client errors"
  fi
  # nginx has no view of its own to compare; HAProxy's is the check.
  if [ "$scenario" = hang ]; then
    awk '/^p99 / { exit !($2 < 300) }' "$dir/$scenario.out" || die "$scenario: p99 of 300 ms or more"
  fi
  if [ "$scenario" != slowconnect ] && [ "$via" = haproxy ] && { [ -z "$out" ] || [ -z "$back" ]; }; then
    die "$scenario: the instance was not seen out of rotation and back"
  fi
}

cmd_failover() {
  load
  disrupt failover "${1:-12}" "${2:-haproxy}"
}

cmd_hang() {
  load
  disrupt hang "${1:-12}" "${2:-haproxy}"
}

cmd_slowconnect() {
  load
  disrupt slowconnect "${1:-9}" "${2:-haproxy}"
}

# port_of PROXY PLAIN|TLS: the lab's plain-HTTP listener of PROXY, or its
# TLS listener.
port_of() {
  case "$1:$2" in
    haproxy:plain) echo 8000 ;;
    nginx:plain) echo 8081 ;;
    haproxy:tls) echo 443 ;;
    nginx:tls) echo 8443 ;;
    *) die "no such proxy: $1 (haproxy or nginx)" ;;
  esac
}

# Connections the balancer has opened (to the instances: the proxies open
# no others) since its namespace was made.
active_opens() {
  ip netns exec "$ns_bal" awk '$1 == "Tcp:" && $6 ~ /^[0-9]+$/ { print $6 }' /proc/net/snmp
}

# Multiplexed HTTP/2 through PROXY's TLS listener: h2load, 64 connections
# with 10 streams each, SECONDS, twice back to back. Tells how many
# connections the balancer opened to the instances during each run: each
# one is a connection the proxy's pool did not keep. Fails on any failed
# stream or answer other than 200, when the second run opened more than
# 2,000 connections, or when the second run's rate fell more than 10 %
# below the first's in three pairs of runs (the lab shares its machine, and
# a single pair can differ by more than that for that reason alone; a
# second run faster than the first is no fault).
cmd_h2() {
  load
  local seconds=${1:-4} via=${2:-haproxy} port run opens
  port=$(port_of "$via" tls)
  empty_access_logs
  say "h2: $k instances, h2load -c64 -m10 for ${seconds}s through $via, twice"
  for _ in 1 2 3; do
    local rates=() bad=0
    for run in 1 2; do
      opens=$(active_opens)
      h2_run "$seconds" 64 "https://$bal_ip:$port/?a=1&b=2" 10 >"$dir/h2.out" || bad=1
      say "  run $run: $(awk '/^requests\/s/ { r = $2 } /^p99/ { p = $2 " " $3 } /^client errors/ { e = $3 }
        END { printf "%s requests/s, p99 %s, %s failed streams", r, p, e }' "$dir/h2.out")," \
        "$(sed -n 's/^status codes: //p' "$dir/h2.out"), $(($(active_opens) - opens)) connections opened to the instances"
      rates+=("$(awk '/^requests\/s/ { print $2 }' "$dir/h2.out")")
      [ "$run" = 1 ] || [ "$(($(active_opens) - opens))" -le 2000 ] || bad=1
      grep -q '^client errors 0 ' "$dir/h2.out" && grep -q '^status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' "$dir/h2.out" || bad=1
    done
    [ "$bad" = 0 ] || die "h2: failed streams, answers other than 200 or a pool that did not keep its connections through $via"
    say "h2: second run at $(awk -v a="${rates[0]}" -v b="${rates[1]}" 'BEGIN { printf "%.0f", (a > 0 ? 100 * b / a : 0) }') % of the first"
    awk -v a="${rates[0]}" -v b="${rates[1]}" 'BEGIN { exit !(a > 0 && b >= 0.9 * a) }' && return 0
  done
  die "h2: the second run was more than 10 % slower than the first through $via, three times"
}

lab_client() { in_cli python3 "$repo/scripts/lab-client.py" "$@"; }

# One address (cli_ip_greedy) opens 4,000 connections to each proxy and
# starts a form on each: the proxy must refuse all but its limit (100 per
# address) while another address (cli_ip_other) gets its page; then the same
# address sends 6,000 requests on one connection as fast as it can: those
# beyond the proxy's rate (2,000 in a burst, the forms just before counted
# in) get 429, and the other address is still served.
cmd_greedy() {
  load
  local via port held refused ok limited
  for via in haproxy nginx; do
    port=$(port_of "$via" plain)
    lab_client greedy "$bal_ip" "$port" "$cli_ip_greedy" 4000 >"$dir/greedy.out" &
    local greedy_pid=$!
    sleep 0.7
    local other=no
    in_cli curl -sf --max-time 2 --interface "$cli_ip_other" "http://$bal_ip:$port/?a=1&b=1" |
      grep -q '<td>2.000000</td>' && other=yes
    wait "$greedy_pid" || die "greedy: the client failed"
    say "greedy through $via: $(cat "$dir/greedy.out"); another address served: $other"
    held=$(sed -n 's/.* held \([0-9]*\),.*/\1/p' "$dir/greedy.out")
    refused=$(sed -n 's/.* refused \([0-9]*\) .*/\1/p' "$dir/greedy.out")
    [ "$other" = yes ] || die "greedy: another address was not served by $via"
    [ "${held:-0}" -le 100 ] && [ "${held:-0}" -ge 50 ] && [ "${refused:-0}" -ge 3900 ] ||
      die "greedy: $via held ${held:-?} connections of one address (limit 100)"

    lab_client rate "$bal_ip" "$port" "$cli_ip_greedy" 6000 >"$dir/rate.out"
    other=no
    in_cli curl -sf --max-time 2 --interface "$cli_ip_other" "http://$bal_ip:$port/?a=1&b=1" |
      grep -q '<td>2.000000</td>' && other=yes
    say "rate through $via: $(cat "$dir/rate.out"); another address served: $other"
    ok=$(sed -n 's/.*: \([0-9]*\) x 200.*/\1/p' "$dir/rate.out")
    limited=$(sed -n 's/.* \([0-9]*\) x 429.*/\1/p' "$dir/rate.out")
    [ "$other" = yes ] || die "rate: another address was not served by $via"
    [ "${ok:-0}" -ge 1000 ] && [ "${ok:-0}" -le 3000 ] && [ "${limited:-0}" -ge 3000 ] ||
      die "rate: $via let ${ok:-?} of 6000 requests of one address through (rate 1000/s, burst 2000)"
  done
}

# Slow clients, through both proxies at once, from cli_ip_other: a form
# whose body comes one byte every 6 s (both cut it at their longest pause
# between reads, 5 s), one byte every 2 s (HAProxy cuts it when the head and
# buffered body are not in after 10 s; nginx has no deadline over a whole
# body, and this only tells how long it kept it, at most 12 s), and a TLS
# connection that never starts its handshake (HAProxy 5 s, nginx 10 s).
# Fails when one is not cut within its deadline and 1.5 s.
cmd_slowbody() {
  load
  local f
  rm -f "$dir"/slow-*.out
  lab_client slow "$bal_ip" 8000 "$cli_ip_other" 6 >"$dir/slow-haproxy-6.out" &
  lab_client slow "$bal_ip" 8081 "$cli_ip_other" 6 >"$dir/slow-nginx-6.out" &
  lab_client slow "$bal_ip" 8000 "$cli_ip_other" 2 >"$dir/slow-haproxy-2.out" &
  lab_client slow "$bal_ip" 8081 "$cli_ip_other" 2 12 >"$dir/slow-nginx-2.out" &
  lab_client silent "$bal_ip" 443 "$cli_ip_other" >"$dir/slow-haproxy-tls.out" &
  lab_client silent "$bal_ip" 8443 "$cli_ip_other" >"$dir/slow-nginx-tls.out" &
  wait
  local status=0 took deadline
  for f in haproxy-6:5 nginx-6:5 haproxy-2:10 nginx-2: haproxy-tls:5 nginx-tls:10; do
    deadline=${f#*:} f=${f%:*}
    say "slowbody, $f: $(cat "$dir/slow-$f.out")"
    [ -n "$deadline" ] || continue
    took=$(sed -n 's/.* after \([0-9.]*\)s.*/\1/p' "$dir/slow-$f.out")
    awk -v t="${took:-999}" -v d="$deadline" 'BEGIN { exit !(t <= d + 1.5) }' ||
      { say "slowbody, $f: not cut within ${deadline}s" >&2; status=1; }
  done
  return "$status"
}

# Honest large forms through both proxies at once, from cli_ip_other, for
# SECONDS (at least the 48 s the slow one takes): one 10 MiB form in 64 KiB
# pieces every 300 ms, and one at full speed every 2 s. Fails unless every
# one got its page. Run beside hang, it shows that the timeouts that make a
# hang cheap leave them alone.
cmd_forms() {
  load
  local seconds=${1:-50} via port end rounds=0
  rm -f "$dir"/form-*.out
  for via in haproxy nginx; do
    lab_client form "$bal_ip" "$(port_of "$via" plain)" "$cli_ip_other" 65536 0.3 >"$dir/form-$via-slow.out" &
  done
  end=$(($(date +%s) + seconds))
  while [ "$(date +%s)" -lt "$end" ]; do
    rounds=$((rounds + 1))
    for via in haproxy nginx; do
      lab_client form "$bal_ip" "$(port_of "$via" plain)" "$cli_ip_other" 65536 0 >"$dir/form-$via-$rounds.out" &
    done
    sleep 2
  done
  wait
  local f bad=0
  for via in haproxy nginx; do
    say "forms through $via: $(cat "$dir/form-$via-slow.out")"
    say "forms through $via: $(grep -l 'status 200 with its sum' "$dir"/form-"$via"-[0-9]*.out | wc -l) of $rounds at full speed got their page"
    for f in "$dir/form-$via-slow.out" "$dir"/form-"$via"-[0-9]*.out; do
      grep -q 'status 200 with its sum' "$f" || { say "forms: $(cat "$f")" >&2; bad=1; }
    done
  done
  [ "$bad" = 0 ] || die "forms: a form did not get its page"
}

instance_arg() { # N COMMAND: N names an instance of the lab
  [[ "$1" =~ ^[1-9]$ ]] && [ "$1" -le "$k" ] || die "usage: scripts/lab.sh $2 N (an instance from 1 to $k)"
}

# The way docs/deploying.md restarts an instance behind nginx, and behind
# HAProxy without draining: SIGTERM (the service ends at once, requests in
# flight too: the proxies retry them elsewhere), SECONDS without it (an
# upgrade, say; default none), start again, wait until HAProxy has it back in
# rotation.
cmd_restart() {
  load
  local i=${1:-} pause=${2:-0}
  instance_arg "$i" restart
  [[ "$pause" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "usage: scripts/lab.sh restart N [SECONDS]"
  local t0
  t0=$(date +%s.%N)
  stop "i$i" TERM
  # Interrupted, it leaves the lab as "up" made it.
  trap '[ -f "$dir/i$i.pid" ] || start_instance "$i"; exit 130' INT TERM
  sleep "$pause"
  start_instance "$i"
  trap - INT TERM
  await "instance $i" in_cli curl -s -o /dev/null --max-time 1 "http://$(instance_host "$i"):9001/"
  await "HAProxy with instance $i back" all_up "$k"
  say "restart: instance $i restarted (pid $(pid_of "i$i")); back in HAProxy's rotation after" \
    "$(awk -v t0="$t0" -v t="$(date +%s.%N)" 'BEGIN { printf "%.2f", t - t0 }') s"
}

# HAProxy's drain of docs/deploying.md, through its admin socket: no new
# request goes to calc N; once none is in flight there (scur 0) the instance
# is restarted and made ready again.
cmd_drain() {
  load
  local i=${1:-}
  instance_arg "$i" drain
  admin() { ip netns exec "$ns_bal" socat stdio "unix-connect:$dir/haproxy.sock" <<<"$1"; }
  scur() { admin "show stat" | awk -F, -v sv="calc$i" '$1 == "calc" && $2 == sv { print $5 }'; }
  local t0 waited=0
  t0=$(date +%s.%N)
  admin "set server calc/calc$i state drain" >/dev/null
  # At most 10 s for what is in flight there; a page takes microseconds.
  while [ "$(scur)" != 0 ] && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  say "drain: calc$i drained after $(awk -v t0="$t0" -v t="$(date +%s.%N)" 'BEGIN { printf "%.2f", t - t0 }') s" \
    "(requests in flight there: $(scur))"
  stop "i$i" TERM
  start_instance "$i"
  await "instance $i" in_cli curl -s -o /dev/null --max-time 1 "http://$(instance_host "$i"):9001/"
  admin "set server calc/calc$i state ready" >/dev/null
  await "HAProxy with instance $i back" all_up "$k"
  say "drain: instance $i restarted (pid $(pid_of "i$i")) and ready; back in rotation after" \
    "$(awk -v t0="$t0" -v t="$(date +%s.%N)" 'BEGIN { printf "%.2f", t - t0 }') s in all"
}

cmd_client() {
  load
  [ $# -gt 0 ] || die "usage: scripts/lab.sh client CMD [ARG...]"
  LAB_DIRECT="http://$(instance_host 1):9001" \
    LAB_HAPROXY="http://$bal_ip:8000" LAB_NGINX="http://$bal_ip:8081" \
    LAB_HAPROXY_TLS="https://$bal_ip" LAB_NGINX_TLS="https://$bal_ip:8443" \
    LAB_HAPROXY_TLS6="https://[$bal_ip6]" LAB_NGINX_TLS6="https://[$bal_ip6]:8443" \
    LAB_HAPROXY_REDIRECT="http://$bal_ip" LAB_NGINX_REDIRECT="http://$bal_ip:8080" \
    LAB_HAPROXY_REDIRECT6="http://[$bal_ip6]" LAB_NGINX_REDIRECT6="http://[$bal_ip6]:8080" \
    LAB_CA="$dir/tls/calc.crt" in_cli "$@"
}

case "${1:-}" in
  up) cmd_up "${@:2}" ;;
  down) cmd_down ;;
  bench) cmd_bench "${@:2}" ;;
  failover) cmd_failover "${@:2}" ;;
  hang) cmd_hang "${@:2}" ;;
  slowconnect) cmd_slowconnect "${@:2}" ;;
  h2) cmd_h2 "${@:2}" ;;
  greedy) cmd_greedy ;;
  slowbody) cmd_slowbody ;;
  forms) cmd_forms "${@:2}" ;;
  restart) cmd_restart "${@:2}" ;;
  drain) cmd_drain "${@:2}" ;;
  client) cmd_client "${@:2}" ;;
  check)
    reason=$(unavailable)
    [ -z "$reason" ] || { echo "$reason"; exit 1; }
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
