#!/usr/bin/env bash
# zcsd over its folder store, one zcsd over the RADOS Gateway of a one-node Ceph cluster, and two
# zcsd over that gateway behind haproxy: the same workload against each, driven by wrk with 16
# connections (GET of a 4 KB and of a 100 KB page, PUT of the 100 KB page, each over 16 objects),
# requests per second and p99 latency. The gateway itself serving the same pages anonymously is
# the reference for what the store costs. Where the time goes: the CPU each process used during
# each run, per request.
#   bench/zcsd_s3_bench.sh [BUILD_DIR] [--seconds N]     (default build/release, 10 s a run)
# Needs root (the Ceph daemons). Not run by ctest (no timed tests); exit status 1 only when
# something could not run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
seconds=10
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        -*) echo "usage: $0 [BUILD_DIR] [--seconds N]" >&2; exit 2 ;;
        *) build=$1; shift ;;
    esac
done
zcsd=$build/zcsd/zcsd
if [ ! -x "$zcsd" ]; then
    echo "no $zcsd: build it first (cmake --build $build --target zcsd)" >&2
    exit 1
fi
[ "$(id -u)" -eq 0 ] || { echo "the Ceph cluster needs root" >&2; exit 1; }
command -v wrk > /dev/null && command -v haproxy > /dev/null || scripts/deps.sh

connections=16
objects=16
bucket=der-ador-02
work=$(mktemp -d /tmp/glyphor-s3bench.XXXXXX)
cluster=$work/c
pids=()
cleanup() {
    local pid
    for pid in ${pids[@]+"${pids[@]}"}; do
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    scripts/ceph_cluster.sh stop "$cluster" > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "starting a one-node Ceph cluster in $cluster" >&2
scripts/ceph_cluster.sh start "$cluster" > /dev/null
# shellcheck disable=SC1091
. "$cluster/s3.env"
export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_REGION

access=$(openssl rand -hex 9)
secret=$(openssl rand -hex 24)
(umask 077 && printf '%s:%s\n' "$access" "$secret" > "$work/keys")

# The pages, and for each workload the 16 signed paths it cycles through.
python3 - "$work" "$secret" "$access" "$bucket" "$objects" <<'EOF'
import base64, hashlib, hmac, sys, urllib.parse
work, secret, access, bucket, objects = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
def signed(method, obj):
    content = f"MBO\nMethod={method}\nBucket={bucket}\nObject={obj}\n"
    digest = hmac.new(secret.encode(), content.encode(), hashlib.sha1).digest()
    return f"/{bucket}{obj}?sign=MBO:{access}:" + urllib.parse.quote(base64.b64encode(digest).decode(), safe="")
line = "长文本分享 long text shared to a phone 0123456789\n".encode()
for name, size in (("4k", 4096), ("100k", 102400)):
    head = b"<!DOCTYPE html><html><head><meta charset='utf-8'></head><body><pre>"
    tail = b"</pre></body></html>"
    body = (line * (size // len(line) + 1))[: size - len(head) - len(tail)]
    open(f"{work}/page-{name}.html", "wb").write(head + body + tail)
    for method in ("GET", "PUT"):
        with open(f"{work}/{method}-{name}.paths", "w") as out:
            for i in range(objects):
                out.write(signed(method, f"/page-{name}-{i}.html") + "\n")
    with open(f"{work}/public-{name}.paths", "w") as out:
        for i in range(objects):
            out.write(f"/bench-public/page-{name}-{i}.html\n")
EOF
cat > "$work/cycle.lua" << 'EOF'
-- Cycles through the paths in WRK_PATHS with WRK_METHOD, sending WRK_BODY's bytes if set.
local paths = {}
for line in io.lines(os.getenv("WRK_PATHS")) do paths[#paths + 1] = line end
local method = os.getenv("WRK_METHOD")
local body = nil
if os.getenv("WRK_BODY") ~= "" then
    local file = io.open(os.getenv("WRK_BODY"), "rb")
    body = file:read("*a")
    file:close()
end
local next = math.random(#paths)
request = function()
    next = next % #paths + 1
    return wrk.format(method, paths[next], nil, body)
end
EOF

# The CPU time so far of the processes "PID PID...", in clock ticks (user + system).
ticks() {
    local pid stat total=0
    for pid in $1; do
        stat=$(cat "/proc/$pid/stat" 2> /dev/null) || continue
        stat=${stat##*) }
        # shellcheck disable=SC2086
        set -- $stat
        total=$((total + ${12} + ${13}))
    done
    echo "$total"
}
hz=$(getconf CLK_TCK)
daemon_pid() { awk -v n="$1" '$1 == n { p = $2 } END { print p }' "$cluster/run/daemons"; }
rgw_pid=$(daemon_pid client.rgw.gw)
osd_pid=$(daemon_pid osd.0)
mon_pid=$(daemon_pid mon.a)

start_zcsd() { # NAME STORE-OPTIONS...: its address in $address
    local name=$1
    shift
    "$zcsd" --listen 127.0.0.1:0 --keys "$work/keys" "$@" > "$work/$name.out" 2> "$work/$name.log" &
    pids+=($!)
    local i
    for i in $(seq 100); do
        address=$(sed -n 's/^zcsd listening on //p' "$work/$name.out" 2> /dev/null || true)
        [ -n "$address" ] && return 0
        sleep 0.1
    done
    echo "zcsd $name did not start:" >&2
    cat "$work/$name.log" >&2
    exit 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_zcsd folder --data "$work/data"
folder_address=$address
folder_pid=${pids[-1]}
start_zcsd s3a --s3-endpoint "$S3_ENDPOINT" --s3-bucket zcsd-bench
s3a_address=$address
s3a_pid=${pids[-1]}
start_zcsd s3b --s3-endpoint "$S3_ENDPOINT" --s3-bucket zcsd-bench
s3b_address=$address
s3b_pid=${pids[-1]}
balancer_port=$(free_port)
cat > "$work/haproxy.cfg" << EOF
global
    maxconn 512
defaults
    mode http
    timeout connect 2s
    timeout client 30s
    timeout server 30s
frontend zcsd
    bind 127.0.0.1:$balancer_port
    default_backend instances
backend instances
    balance roundrobin
    server a $s3a_address check
    server b $s3b_address check
EOF
haproxy -db -f "$work/haproxy.cfg" > "$work/haproxy.log" 2>&1 &
pids+=($!)
haproxy_pid=${pids[-1]}
sleep 1

# The reference: the same pages, readable by anyone, straight from the gateway.
s3put() {
    curl -sf -o /dev/null -K - --aws-sigv4 "aws:amz:$AWS_REGION:s3" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@" \
        <<< "user = \"$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY\""
}
s3put -X PUT -H "x-amz-acl: public-read" "$S3_ENDPOINT/bench-public"
for name in 4k 100k; do
    for i in $(seq 0 $((objects - 1))); do
        s3put -T "$work/page-$name.html" -H "x-amz-acl: public-read" \
            "$S3_ENDPOINT/bench-public/page-$name-$i.html"
    done
done
# Every page in every store before the GETs, through the zcsd of each.
for target in "$folder_address" "$s3a_address"; do
    for name in 4k 100k; do
        while read -r path; do
            curl -sf -o /dev/null -T "$work/page-$name.html" "http://$target$path"
        done < "$work/PUT-$name.paths"
    done
done

# One wrk run: SETUP WORKLOAD URL PIDS...; prints a table row, with the CPU per request.
run() {
    local setup=$1 workload=$2 url=$3
    shift 3
    local method=${workload%% *} size=${workload##* } paths body=""
    if [ "$setup" = "gateway alone" ]; then
        paths=$work/public-$size.paths
    else
        paths=$work/$method-$size.paths
    fi
    [ "$method" = PUT ] && body=$work/page-$size.html
    local -a before=()
    local pid
    for pid in "$@"; do before+=("$(ticks "$pid")"); done
    local out
    out=$(WRK_PATHS=$paths WRK_METHOD=$method WRK_BODY=$body \
        wrk -t2 -c"$connections" -d"${seconds}s" --latency -s "$work/cycle.lua" "$url" 2>&1)
    local rps p99 requests errors
    rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<< "$out")
    p99=$(awk '$1 == "99%" { print $2 }' <<< "$out")
    requests=$(awk '/requests in/ { print $1 }' <<< "$out")
    errors=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' <<< "$out")
    local cpu="" i=0 used
    for pid in "$@"; do
        used=$(( $(ticks "$pid") - ${before[$i]} ))
        cpu+=" $(awk -v t="$used" -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.0f", t / hz / n * 1e6 }')"
        i=$((i + 1))
    done
    cpu=${cpu# }
    printf '| %s | %s | %s | %s | %s |%s\n' "$setup" "$workload" "$rps" "$p99" \
        "${cpu// / | }" "${errors:+ ($errors answers not 2xx)}"
}

echo
echo "wrk, $connections connections, ${seconds} s a run, $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPU per request in microseconds: zcsd (all instances) | radosgw | ceph-osd | ceph-mon | haproxy"
echo
echo "| store | workload | requests/s | p99 | zcsd | radosgw | ceph-osd | ceph-mon | haproxy |"
echo "|---|---|---|---|---|---|---|---|---|"
for workload in "GET 4k" "GET 100k" "PUT 100k"; do
    run "folder" "$workload" "http://$folder_address" "$folder_pid" "$rgw_pid" "$osd_pid" \
        "$mon_pid" "$haproxy_pid"
    run "gateway, 1 zcsd" "$workload" "http://$s3a_address" "$s3a_pid" "$rgw_pid" "$osd_pid" \
        "$mon_pid" "$haproxy_pid"
    # Both instances' CPU is counted together under zcsd.
    run "gateway, 2 zcsd + haproxy" "$workload" "http://127.0.0.1:$balancer_port" \
        "$s3a_pid $s3b_pid" "$rgw_pid" "$osd_pid" "$mon_pid" "$haproxy_pid"
    if [ "${workload%% *}" = GET ]; then
        run "gateway alone" "$workload" "$S3_ENDPOINT" "$s3a_pid" "$rgw_pid" "$osd_pid" \
            "$mon_pid" "$haproxy_pid"
    fi
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
