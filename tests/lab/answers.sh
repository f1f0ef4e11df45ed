#!/usr/bin/env bash
# Run by tests/lab/run.sh in the lab's client namespace: every request of the
# table below goes to instance 1 directly ($LAB_DIRECT), through HAProxy
# ($LAB_HAPROXY) and through nginx ($LAB_NGINX), and each proxy's answer
# must be the instance's own.
#
# An answer is compared as a client sees it: the status code and reason of
# every response (an interim 100 Continue included), the header fields of the
# last one and its decoded body. Left out are Date, the proxy's own Server
# field and the hop-by-hop fields (Connection, Keep-Alive, Transfer-Encoding),
# which each connection has of its own.
set -uo pipefail
: "${LAB_DIRECT:?} ${LAB_HAPROXY:?} ${LAB_NGINX:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A refused value this long makes a page of more than 2048 bytes: chunked
# for HTTP/1.1 clients, ended by closing the connection for HTTP/1.0.
long=$(head -c 3000 /dev/zero | tr '\0' x)
# A 2 MiB form whose numbers come first.
{ printf 'a=3&b=4&pad='; head -c $((2 * 1024 * 1024)) /dev/zero | tr '\0' p; } >"$work/form-2m"
# 1 MiB the page does not read: the instance answers with Connection: close.
head -c $((1024 * 1024)) /dev/zero | tr '\0' t >"$work/text-1m"

passed=0
failed=0

# fetch OUT BASE TARGET CURL-ARGS...: the normalised answer in OUT.
fetch() {
  local out=$1 base=$2 target=$3
  shift 3
  if ! curl -s --path-as-is --max-time 10 -D "$out.head" -o "$out.body" "$@" "$base$target"; then
    echo "curl failed with status $?" >"$out"
    return
  fi
  # With --head curl writes the header block where the body would go.
  case " $* " in *" -I "*) : >"$out.body" ;; esac
  tr -d '\r' <"$out.head" | awk '
    /^HTTP\// { sub(/^HTTP\/[0-9.]+ /, ""); statuses = statuses $0 "\n"; n = 0; next }
    /:/ {
      name = tolower(substr($0, 1, index($0, ":") - 1))
      if (name !~ /^(date|server|connection|keep-alive|transfer-encoding)$/)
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

# check NAME PROXIES TARGET CURL-ARGS...: PROXIES is "haproxy nginx" or one
# of them.
check() {
  local name=$1 proxies=$2 target=$3
  shift 3
  fetch "$work/direct" "$LAB_DIRECT" "$target" "$@"
  local proxy base
  for proxy in $proxies; do
    base=LAB_${proxy^^}
    fetch "$work/$proxy" "${!base}" "$target" "$@"
    if cmp -s "$work/direct" "$work/$proxy"; then
      echo "ok   $name, through $proxy"
      passed=$((passed + 1))
    else
      echo "FAIL $name, through $proxy differs from the instance's own answer:"
      diff <(head -c 4000 "$work/direct") <(head -c 4000 "$work/$proxy") | head -20
      failed=$((failed + 1))
    fi
  done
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
check "1 MiB body the page does not read" "$both" "/?a=1&b=1" --data-binary "@$work/text-1m" \
  -H "Content-Type: text/plain"
# nginx answers these itself with 400: OPTIONS *, and a path that climbs
# above the root. HAProxy passes them on.
check "OPTIONS *"                       haproxy "" -X OPTIONS --request-target "*"
check "redirect of a path above the root" haproxy "/a/../../c?a=2&b=3"

echo "answers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
