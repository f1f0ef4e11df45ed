#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The container image of scripts/image.sh, run as a container would run it:
# its root file system unpacked, its entry point started as its user, as the
# first process of a PID namespace of its own, in a network namespace of its
# own. Its answers must equal those of the binary run directly (in a second
# namespace), SIGTERM must end it within a second, and in a control group
# with a CPU quota it must run as many loops as the quota allows.
# Usage: tests/image/run.sh path/to/calc path/to/calc-VERSION.oci.tar
# Skips, saying why in one line, where the tools are missing or namespaces
# cannot be made.
set -euo pipefail
calc=$(realpath "$1")
archive=$(realpath "$2")

skip() { echo "image test skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip unshare chroot curl umoci python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d)
ns_direct=calcimg$$d
ns_image=calcimg$$i
pids=()
cgroup=
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns_direct" 2>/dev/null || true
  ip netns del "$ns_image" 2>/dev/null || true
  [ -z "$cgroup" ] || rmdir "$cgroup" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for ns in "$ns_direct" "$ns_image"; do
  ip netns add "$ns" 2>/dev/null || skip "no network namespace can be made here"
  ip -n "$ns" link set lo up
done
unshare --fork --pid --mount true 2>/dev/null || skip "no PID namespace can be made here"

# shellcheck source=tests/lib/results.sh
. "$(dirname "$0")/../lib/results.sh"

# The image as a runtime sees it: umoci unpacks the layers and writes the
# runtime configuration (user, arguments) that the image's own describes.
mkdir "$work/oci"
tar -xf "$archive" -C "$work/oci"
tag=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"])' "$work/oci/index.json")
umoci unpack --image "$work/oci:$tag" "$work/bundle" >/dev/null
rootfs=$work/bundle/rootfs
read -r uid gid args < <(python3 -c '
import json, sys
p = json.load(open(sys.argv[1]))["process"]
print(p["user"]["uid"], p["user"]["gid"], " ".join(p["args"]))' "$work/bundle/config.json")
read -ra argv <<<"$args"
ports=$(python3 -c '
import json, sys, os
d = sys.argv[1]
m = json.load(open(os.path.join(d, "index.json")))["manifests"][0]["digest"].split(":")[1]
c = json.load(open(os.path.join(d, "blobs/sha256", m)))["config"]["digest"].split(":")[1]
print(" ".join(json.load(open(os.path.join(d, "blobs/sha256", c)))["config"].get("ExposedPorts", {})))' \
  "$work/oci")
status=0
[ "$uid:$gid" = "65532:65532" ] || { echo "  runs as $uid:$gid"; status=1; }
[ "$args" = /usr/bin/calc ] || { echo "  starts '$args'"; status=1; }
[ "$ports" = 9001/tcp ] || { echo "  declares the ports '$ports'"; status=1; }
for sh in bin/sh usr/bin/sh bin/bash; do
  [ ! -e "$rootfs/$sh" ] || { echo "  has /$sh"; status=1; }
done
result "the image runs /usr/bin/calc as 65532:65532, declares 9001/tcp and has no shell" "$status"

# What the image says of itself: the same descriptions as annotations of the
# manifest and labels of the configuration; the distribution's os-release;
# a bill of materials in the image, equal to the one beside the archive, of
# exactly the packages its status files name.
sbom_beside=${archive%.oci.tar}.spdx.json
status=0
python3 - "$work/oci" "$rootfs" "$sbom_beside" "$(git -C "$(dirname "$0")" rev-parse HEAD 2>/dev/null)" <<'PY' || status=1
import json, os, re, sys
layout, rootfs, beside, head = sys.argv[1:5]
blob = lambda d: json.load(open(os.path.join(layout, "blobs/sha256", d.split(":")[1])))
manifest = blob(json.load(open(os.path.join(layout, "index.json")))["manifests"][0]["digest"])
labels = blob(manifest["config"]["digest"])["config"].get("Labels", {})
annotations = manifest.get("annotations", {})
faults = []
status_dir = os.path.join(rootfs, "var/lib/dpkg/status.d")
def fields(path):
    return dict(l.split(": ", 1) for l in open(path).read().splitlines() if ": " in l and l[0] != " ")
packages = {name: fields(os.path.join(status_dir, name)) for name in os.listdir(status_dir)}
want = {"title": "calc", "licenses": "Apache-2.0", "version": packages["calc"]["Version"]}
for key in ("title", "description", "version", "revision", "source", "licenses", "created"):
    name = "org.opencontainers.image." + key
    if not annotations.get(name):
        faults.append(f"no annotation {name}")
    if labels.get(name) != annotations.get(name):
        faults.append(f"label {name} is {labels.get(name)!r}, the annotation {annotations.get(name)!r}")
    if key in want and annotations.get(name) != want[key]:
        faults.append(f"{name} is {annotations.get(name)!r}, not {want[key]!r}")
revision = annotations.get("org.opencontainers.image.revision", "")
if not re.fullmatch(r"[0-9a-f]{40}|unknown", revision) or (head and revision not in (head, "unknown")):
    faults.append(f"revision {revision!r} (HEAD is {head!r})")
if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", annotations.get("org.opencontainers.image.created", "")):
    faults.append("created is not an RFC 3339 time")
os_release = os.path.join(rootfs, "etc/os-release")
release = dict(l.split("=", 1) for l in open(os_release).read().splitlines() if "=" in l) \
    if os.path.exists(os_release) else {}
if release.get("ID") != "debian" or release.get("VERSION_ID") != '"12"':
    faults.append(f"/etc/os-release says {release}")
inside = os.path.join(rootfs, "usr/share/doc/calc/calc.spdx.json")
sbom = json.load(open(inside))
if open(inside, "rb").read() != open(beside, "rb").read():
    faults.append("the bill of materials beside the archive is not the image's")
if sbom.get("spdxVersion") != "SPDX-2.3" or sbom.get("dataLicense") != "CC0-1.0":
    faults.append("not an SPDX 2.3 document")
described = [r["relatedSpdxElement"] for r in sbom["relationships"] if r["relationshipType"] == "DESCRIBES"]
contained = {r["relatedSpdxElement"] for r in sbom["relationships"] if r["relationshipType"] == "CONTAINS"}
listed = {}
for p in sbom["packages"]:
    for key in ("SPDXID", "name", "versionInfo", "downloadLocation", "supplier"):
        if not p.get(key):
            faults.append(f"package {p.get('name')} has no {key}")
    if p["SPDXID"] in described:
        continue
    if p["SPDXID"] not in contained:
        faults.append(f"{p['name']} is not contained in the image")
    purls = [r["referenceLocator"] for r in p.get("externalRefs", []) if r["referenceType"] == "purl"]
    if not purls or not purls[0].startswith(f"pkg:deb/debian/{p['name']}@"):
        faults.append(f"{p['name']} has no package URL")
    if not any(c["algorithm"] == "SHA256" and len(c["checksumValue"]) == 64 for c in p.get("checksums", [])):
        faults.append(f"{p['name']} has no SHA-256")
    listed[p["name"]] = p["versionInfo"]
installed = {name: f["Version"] for name, f in packages.items()}
if listed != installed:
    faults.append(f"the bill of materials lists {listed}, the image has {installed}")
print("     " + ", ".join(f"{n} {v}" for n, v in sorted(listed.items())))
for fault in faults:
    print("  " + fault)
sys.exit(1 if faults else 0)
PY
result "annotations and labels: title, description, version, revision, source, licenses, created; os-release; an SPDX bill of materials of every package" "$status"

# The direct binary; then the image's entry point, as PID 1 of a new PID
# namespace with its own /proc, as the image's user.
ip netns exec "$ns_direct" "$calc" 2>"$work/direct.err" &
pids+=($!)
ip netns exec "$ns_image" unshare --fork --pid --mount --mount-proc="$rootfs/proc" \
  chroot --userspec="$uid:$gid" "$rootfs" "${argv[@]}" 2>"$work/image.err" &
image_unshare=$!
pids+=("$image_unshare")

ready() { # NAMESPACE
  for _ in $(seq 50); do
    ip netns exec "$1" curl -s -o /dev/null --max-time 1 http://127.0.0.1:9001/ && return 0
    sleep 0.1
  done
  return 1
}
status=0
ready "$ns_direct" || { echo "  the direct binary does not answer"; cat "$work/direct.err"; status=1; }
ready "$ns_image" || { echo "  the image does not answer"; cat "$work/image.err"; status=1; }
# The service's own process: the child of unshare, PID 1 in its namespace.
image_pid=$(awk '{print $1}' "/proc/$image_unshare/task/$image_unshare/children" 2>/dev/null || true)
if [ -n "$image_pid" ]; then
  pids+=("$image_pid")
  grep -q "^NSpid:.*[[:space:]]1$" "/proc/$image_pid/status" || { echo "  not PID 1"; status=1; }
  grep -q "^Uid:[[:space:]]*${uid}[[:space:]]" "/proc/$image_pid/status" || {
    echo "  not running as $uid"; status=1; }
  [ "$(readlink "/proc/$image_pid/exe")" = "$rootfs/usr/bin/calc" ] || {
    echo "  runs $(readlink "/proc/$image_pid/exe")"; status=1; }
else
  echo "  the image's process is not there"
  status=1
fi
result "the image's calc answers, as PID 1 of its namespace and as user $uid" "$status"

# Every shared object in the image is one the running service has mapped.
status=0
if [ -n "$image_pid" ]; then
  mapped=$(awk -v root="$rootfs" 'index($6, root "/") == 1 {print substr($6, length(root) + 1)}' \
    "/proc/$image_pid/maps" | sort -u)
  present=$(cd "$rootfs" && find . -type f -name '*.so*' | sed 's/^\.//' | sort)
  unused=$(comm -13 <(echo "$mapped") <(echo "$present"))
  [ -z "$unused" ] || { echo "  never loaded: $unused"; status=1; }
  echo "     $(echo "$present" | xargs -n1 basename | paste -sd' ')"
else
  status=1
fi
result "the image holds only the shared objects the service loads" "$status"

# Every answer, head and body, without the Date header (the clock moves).
requests=(
  "GET /?a=1&b=2|-si|http://127.0.0.1:9001/?a=1&b=2"
  "POST a=2.5&b=-4|-si -d a=2.5&b=-4|http://127.0.0.1:9001/"
  "POST a=1,5&b=2 (refused)|-si -d a=1,5&b=2|http://127.0.0.1:9001/"
  "POST a=5&b=0 (division by 0)|-si -d a=5&b=0|http://127.0.0.1:9001/"
  "HTTP/1.0 HEAD //x/../?a=1|-si -0 -I|http://127.0.0.1:9001//x/../?a=1"
)
for entry in "${requests[@]}"; do
  IFS='|' read -r name options url <<<"$entry"
  status=0
  # shellcheck disable=SC2086 # the options are words
  ip netns exec "$ns_direct" curl --max-time 2 $options "$url" | grep -av '^Date: ' >"$work/direct" ||
    status=1
  # shellcheck disable=SC2086
  ip netns exec "$ns_image" curl --max-time 2 $options "$url" | grep -av '^Date: ' >"$work/image" ||
    status=1
  [ -s "$work/direct" ] && cmp -s "$work/direct" "$work/image" || status=1
  if [ "$status" -ne 0 ]; then diff "$work/direct" "$work/image" | head -20 || true; fi
  echo "     $(head -1 "$work/image" | tr -d '\r'); $(grep -ao '<td>[^<]*</td></tr>$\|<p class="error">[^<]*' "$work/image" | sed 's/<[^>]*>//g' | paste -sd' ')"
  result "$name: the image's answer is the direct one" "$status"
done
grep -aq '<td>3.000000</td>' <(ip netns exec "$ns_image" curl -s --max-time 2 'http://127.0.0.1:9001/?a=1&b=2')
result "the image's sum of 1 and 2 is 3.000000" $?

# The kernel gives the first process of a PID namespace no default action for
# signals; the service must still end at once, as it does elsewhere.
status=0
if [ -n "$image_pid" ]; then
  kill -TERM "$image_pid"
  for _ in $(seq 20); do
    [ -d "/proc/$image_pid" ] || break
    sleep 0.05
  done
  if [ -d "/proc/$image_pid" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$image_pid/status"; then
    echo "  still running a second after SIGTERM"
    status=1
  else
    code=0
    wait "$image_unshare" || code=$?
    [ "$code" -eq 143 ] || { echo "  ended with status $code, not 143"; status=1; }
  fi
else
  status=1
fi
result "SIGTERM ends the image's calc as PID 1 within a second, with status 143" "$status"

# In a control group with a CPU quota of one and a half CPUs (a container
# run with --cpus=1.5, a Kubernetes limit of 1500m) it runs two loops, the
# quota rounded up, however many cores it may use. Started without a PID
# namespace, with the host's /proc and /sys (where the group's files are) in
# its root.
cores=$(nproc)
if [ "$cores" -lt 3 ]; then
  echo "quota check skipped: on $cores cores a quota of 2 does not change the number of loops"
else
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control ||
      echo +cpu >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
    cgroup=/sys/fs/cgroup/calcimg$$
    { mkdir "$cgroup" && echo "150000 100000" >"$cgroup/cpu.max"; } 2>/dev/null ||
      { rmdir "$cgroup" 2>/dev/null || true; cgroup=; }
  elif [ -d /sys/fs/cgroup/cpu ]; then
    cgroup=/sys/fs/cgroup/cpu/calcimg$$
    { mkdir "$cgroup" && echo 100000 >"$cgroup/cpu.cfs_period_us" &&
      echo 150000 >"$cgroup/cpu.cfs_quota_us"; } 2>/dev/null ||
      { rmdir "$cgroup" 2>/dev/null || true; cgroup=; }
  fi
  if [ -z "$cgroup" ]; then
    echo "quota check skipped: no control group with a CPU quota can be made here"
  else
    CG=$cgroup ROOTFS=$rootfs USERSPEC=$uid:$gid nsenter --net="/run/netns/$ns_image" \
      unshare --mount --propagation private sh -c 'echo $$ >"$CG/cgroup.procs" &&
        mount --rbind /sys "$ROOTFS/sys" && mount --rbind /proc "$ROOTFS/proc" &&
        exec chroot --userspec="$USERSPEC" "$ROOTFS" /usr/bin/calc' \
      2>"$work/quota.err" &
    quota_pid=$!
    pids+=("$quota_pid")
    status=0
    ready "$ns_image" || { echo "  the image does not answer"; cat "$work/quota.err"; status=1; }
    # One thread per loop, a worker per three loops (at least two), and the
    # same others in both.
    workers() { echo $(($1 / 3 > 2 ? $1 / 3 : 2)); }
    direct_threads=$(awk '/^Threads:/ {print $2}' "/proc/${pids[0]}/status")
    quota_threads=$(awk '/^Threads:/ {print $2}' "/proc/$quota_pid/status" 2>/dev/null || echo 0)
    others=$((direct_threads - cores - $(workers "$cores")))
    [ "$quota_threads" -eq $((others + 2 + $(workers 2))) ] || {
      echo "  $quota_threads threads under the quota, $direct_threads for $cores cores without"
      status=1
    }
    result "under a quota of 1.5 CPUs it runs 2 loops, not $cores" "$status"
    kill -TERM "$quota_pid"
    wait "$quota_pid" 2>/dev/null || true
  fi
fi

summary image
