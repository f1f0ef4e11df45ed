#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Run by tests/lab/run.sh in the lab's client namespace: every request of the
# tables below goes to instance 1 directly ($LAB_DIRECT), through HAProxy
# ($LAB_HAPROXY) and through nginx ($LAB_NGINX), and each proxy's answer
# must be the instance's own. The second table goes through TLS, as HTTP/2
# and as HTTP/1.1 ($LAB_*_TLS, over IPv6 too), and the proxies' plain-HTTP
# listeners must send every request there ($LAB_*_REDIRECT).
#
# An answer is compared as a client sees it: the status code and reason of
# every response (an interim 100 Continue included), the header fields of the
# last one and its decoded body. Left out are Date, the proxy's own Server
# field and the hop-by-hop fields (Connection, Keep-Alive, Transfer-Encoding),
# which each connection has of its own, and Strict-Transport-Security, which
# the proxies add to TLS answers: every TLS answer must have it, and no
# proxy may name its version in a Server field. HTTP/2 has no reason
# phrases: the TLS table compares status codes alone.
set -uo pipefail
: "${LAB_DIRECT:?} ${LAB_HAPROXY:?} ${LAB_NGINX:?} ${LAB_HAPROXY_TLS:?} ${LAB_NGINX_TLS:?}"
: "${LAB_HAPROXY_TLS6:?} ${LAB_NGINX_TLS6:?} ${LAB_HAPROXY_REDIRECT:?} ${LAB_NGINX_REDIRECT:?}"
: "${LAB_HAPROXY_REDIRECT6:?} ${LAB_NGINX_REDIRECT6:?} ${LAB_CA:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A refused value this long makes a page of more than 2048 bytes: chunked
# for HTTP/1.1 clients, ended by closing the connection for HTTP/1.0.
long=$(head -c 3000 /dev/zero | tr '\0' x)
# A 2 MiB form whose numbers come first.
{ printf 'a=3&b=4&pad='; head -c $((2 * 1024 * 1024)) /dev/zero | tr '\0' p; } >"$work/form-2m"
# 1 MiB the page does not read: the instance answers with Connection: close.
head -c $((1024 * 1024)) /dev/zero | tr '\0' t >"$work/text-1m"
# A 1 MiB form whose numbers come first.
{ printf 'a=-2&b=8&pad='; head -c $((1024 * 1024 - 13)) /dev/zero | tr '\0' p; } >"$work/form-1m"

passed=0
failed=0

# fetch OUT BASE TARGET CURL-ARGS...: the normalised answer in OUT; with
# codes_only=1 its status lines are the codes alone. With send_error_ok=1, a
# whole answer is taken although curl could not send all of the body
# (status 55): the instance answers a large body the page does not read at
# once and closes the connection half a second later, and HAProxy, which
# passes such a body on as it comes, resets the client's connection then
# if it is still sending (docs/deploying.md).
codes_only=0
send_error_ok=0
fetch() {
  local out=$1 base=$2 target=$3
  shift 3
  local status=0
  curl -s --path-as-is --max-time 10 --cacert "$LAB_CA" -D "$out.head" -o "$out.body" \
    "$@" "$base$target" || status=$?
  if [ "$status" = 55 ] && [ "$send_error_ok" = 1 ] && grep -q '</html>' "$out.body" 2>/dev/null; then
    status=0
  fi
  if [ "$status" -ne 0 ]; then
    echo "curl failed with status $status" >"$out"
    return
  fi
  # With --head curl writes the header block where the body would go.
  case " $* " in *" -I "*) : >"$out.body" ;; esac
  tr -d '\r' <"$out.head" | awk -v codes_only="$codes_only" '
    /^HTTP\// {
      sub(/^HTTP\/[0-9.]+ /, "")
      if (codes_only) sub(/ .*/, "")
      statuses = statuses $0 "\n"; n = 0; next
    }
    /:/ {
      name = tolower(substr($0, 1, index($0, ":") - 1))
      if (name !~ /^(date|server|connection|keep-alive|transfer-encoding|strict-transport-security)$/)
        fields[++n] = name substr($0, index($0, ":"))
    }
    END {
      printf "%s", statuses
      fflush()
      for (i = 1; i <= n; i++) print fields[i] | "sort"
      close("sort")
    }' >"$out"
  {
    echo "--- body"
    cat "$out.body"
  } >>"$out"
}

verdict() { # STATUS NAME [DETAIL...]
  if [ "$1" -eq 0 ]; then
    echo "ok   $2"
    passed=$((passed + 1))
  else
    echo "FAIL $2${3:+:}"
    [ $# -lt 3 ] || printf '%s\n' "${@:3}"
    failed=$((failed + 1))
  fi
}

# compare NAME DIRECT-FILE PROXY-FILE
compare() {
  if cmp -s "$2" "$3"; then
    verdict 0 "$1"
  else
    verdict 1 "$1 differs from the instance's own answer" \
      "$(diff <(head -c 4000 "$2") <(head -c 4000 "$3") | head -20)"
  fi
}

# proxy_fields NAME FILE: the proxy's own header fields in FILE.head (the
# last response's): a Server field without a version, and, with hsts=1,
# Strict-Transport-Security for a year.
hsts=0
proxy_fields() {
  local fields
  fields=$(tr -d '\r' <"$2.head" | awk '/^HTTP\// { f = "" } { f = f $0 "\n" } END { printf "%s", f }')
  if grep -qiE '^server:.*[0-9]' <<<"$fields"; then
    verdict 1 "$1: no proxy version" "$(grep -i '^server:' <<<"$fields")"
  fi
  if [ "$hsts" = 1 ] && ! grep -qix 'strict-transport-security: max-age=31536000' <<<"$fields"; then
    verdict 1 "$1: Strict-Transport-Security" "$(grep -i '^strict-transport-security:' <<<"$fields" || echo none)"
  fi
}

# check NAME PROXIES TARGET CURL-ARGS...: PROXIES is "haproxy nginx" or one
# of them; their plain-HTTP listeners.
check() {
  local name=$1 proxies=$2 target=$3
  shift 3
  fetch "$work/direct" "$LAB_DIRECT" "$target" "$@"
  local proxy base
  for proxy in $proxies; do
    base=LAB_${proxy^^}
    fetch "$work/$proxy" "${!base}" "$target" "$@"
    proxy_fields "$name, through $proxy" "$work/$proxy"
    compare "$name, through $proxy" "$work/direct" "$work/$proxy"
  done
}

# check_tls NAME FAMILIES TARGET CURL-ARGS...: through the TLS listener of
# both proxies, as HTTP/2 and as HTTP/1.1; FAMILIES is "4", "6" or "4 6".
check_tls() {
  local name=$1 families=$2 target=$3
  shift 3
  local codes_only=1 hsts=1
  fetch "$work/direct" "$LAB_DIRECT" "$target" "$@"
  local proxy family version base what
  for proxy in haproxy nginx; do
    for family in $families; do
      base=LAB_${proxy^^}_TLS${family/4/}
      for version in 2 1.1; do
        what="$name, through $proxy over TLS, IPv$family, HTTP/$version"
        fetch "$work/$proxy" "${!base}" "$target" "--http$version" "$@"
        # ALPN chose the protocol asked for.
        if ! head -n 1 "$work/$proxy.head" | grep -q "^HTTP/$version "; then
          verdict 1 "$what" "the connection spoke $(head -n 1 "$work/$proxy.head")"
          continue
        fi
        proxy_fields "$what" "$work/$proxy"
        # nginx 1.22 sends no interim answer on HTTP/2: an HTTP/2 client
        # that sends Expect: 100-continue waits its own time (curl: 1 s)
        # and then sends the body. Everything else must be the same.
        if [ "$proxy$version" = nginx2 ]; then
          sed '0,/^--- body$/ { /^100$/d }' "$work/direct" >"$work/direct-h2"
          compare "$what" "$work/direct-h2" "$work/$proxy"
        else
          compare "$what" "$work/direct" "$work/$proxy"
        fi
      done
    done
  done
}

# check_redirect NAME BASE [CURL-ARGS...]: the plain-HTTP listener at BASE
# answers a request with a 301 over HTTPS, same path and query, to the same
# host (one of the site's names in the lab: its addresses); with CURL-ARGS
# (another Host, or none), to the site's name, calc.lab.
check_redirect() {
  local name=$1 base=$2 target="/x/y?a=1&b=2" answer want
  shift 2
  answer=$(curl -s --max-time 5 -o /dev/null -w '%{http_code} %{redirect_url}' "$@" "$base$target")
  if [ $# -eq 0 ]; then
    want="301 https://${base#http://}"
    want=${want%:8080}$target
  else
    want="301 https://calc.lab$target"
  fi
  [ "$answer" = "$want" ]
  verdict $? "$name" "got \"$answer\", wanted \"$want\""
}

both="haproxy nginx"
check "result of a GET"                 "$both" "/?a=3&b=4"
check "result of a POST form"           "$both" "/" -d "a=2.5&b=-4"
check "form in a PUT"                   "$both" "/" -X PUT -d "a=7&b=2"
check "division by zero"                "$both" "/" -d "a=5&b=0"
check "refused value"                   "$both" "/" -d "a=1,5&b=2"
check "decoding error"                  "$both" "/?a=1&b=2&c=%zz"
check "percent-encoded value"           "$both" "/any/path?a=%2B1e3&b=-.5"
check "redirect of an unclean path"     "$both" "//a/../b?a=1"
check "redirect, HEAD"                  "$both" "/a/./b?x=1" -I
check "long chunked page"               "$both" "/?a=$long"
check "long page, HEAD"                 "$both" "/?a=$long" -I
check "HTTP/1.0"                        "$both" "/?a=1&b=2" --http1.0
check "HTTP/1.0 keep-alive"             "$both" "/?a=1&b=2" --http1.0 -H "Connection: keep-alive"
check "HTTP/1.0, long page"             "$both" "/?a=$long" --http1.0
check "2 MiB form, Expect: 100-continue" "$both" "/" --data-binary "@$work/form-2m" \
  -H "Expect: 100-continue" -H "Content-Type: application/x-www-form-urlencoded"
send_error_ok=1 check "1 MiB body the page does not read" "$both" "/?a=1&b=1" \
  --data-binary "@$work/text-1m" -H "Content-Type: text/plain"
# nginx answers these itself with 400: OPTIONS *, and a path that climbs
# above the root. HAProxy passes them on.
check "OPTIONS *"                       haproxy "" -X OPTIONS --request-target "*"
check "redirect of a path above the root" haproxy "/a/../../c?a=2&b=3"

# Through TLS: HTTP/2 and HTTP/1.1 clients get the instance's answers, the
# interim 100 Continue included.
check_tls "result of a GET"               "4 6" "/?a=3&b=4"
check_tls "result of a POST form"         "4" "/" -d "a=2.5&b=-4"
check_tls "refused value"                 "4 6" "/" -d "a=1,5&b=2"
check_tls "decoding error"                "4" "/?a=1&b=2&c=%zz"
check_tls "1 MiB form"                    "4" "/" --data-binary "@$work/form-1m" \
  -H "Content-Type: application/x-www-form-urlencoded" -H "Expect:"
check_tls "1 MiB form, Expect: 100-continue" "4" "/" --data-binary "@$work/form-1m" \
  -H "Expect: 100-continue" -H "Content-Type: application/x-www-form-urlencoded"
check_tls "long chunked page"             "4" "/?a=$long"

for family in 4 6; do
  for proxy in haproxy nginx; do
    base=LAB_${proxy^^}_REDIRECT${family/4/}
    check_redirect "plain HTTP to $proxy over IPv$family is sent to HTTPS" "${!base}"
  done
done
for proxy in haproxy nginx; do
  base=LAB_${proxy^^}_REDIRECT
  check_redirect "a redirect by $proxy for an unknown host goes to the site's name" "${!base}" \
    -H "Host: elsewhere.example"
  check_redirect "a redirect by $proxy for a request without a host goes to the site's name" \
    "${!base}" --http1.0 -H "Host:"
done

echo "answers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
