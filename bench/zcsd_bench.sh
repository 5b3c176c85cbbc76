#!/usr/bin/env bash
# zcsd against nginx (Debian's nginx-light) serving the same files from a folder, both on
# loopback in the same run, driven by wrk with 16 connections: GET of a 4 KB, a 100 KB and a
# 1 MB page, and PUT of the 100 KB page. Prints requests per second, p99 latency and the ratios
# zcsd / nginx, and zcsd's resident memory (sampled during the run, and its peak VmHWM).
#   bench/zcsd_bench.sh [BUILD_DIR] [--seconds N]     (default build/release, 10 s a run)
# Goals: GET at least 0.5x nginx's requests per second with p99 within 2x, and zcsd's resident
# memory under 64 MB throughout. Not run by ctest (no timed tests); exit status 0 whether or not
# the goals are met, 1 when something could not run.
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
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
    scripts/deps.sh --bench
fi

connections=16
bucket=der-ador-02
work=$(mktemp -d)
zcsd_pid=""
nginx_pid=""
sampler_pid=""
cleanup() {
    for pid in "$sampler_pid" "$zcsd_pid" "$nginx_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A private key pair, as a user's own service has.
access=$(openssl rand -hex 9)
secret=$(openssl rand -hex 24)
(umask 077 && printf '%s:%s\n' "$access" "$secret" > "$work/keys")

# "/BUCKET/OBJECT?sign=MBO:ACCESS:SIGNATURE" for METHOD, signed without expiry.
signed() {
    python3 - "$secret" "$access" "$1" "$bucket" "$2" <<'EOF'
import base64, hashlib, hmac, sys, urllib.parse
secret, access, method, bucket, obj = sys.argv[1:6]
content = f"MBO\nMethod={method}\nBucket={bucket}\nObject={obj}\n"
digest = hmac.new(secret.encode(), content.encode(), hashlib.sha1).digest()
signature = urllib.parse.quote(base64.b64encode(digest).decode(), safe="")
print(f"/{bucket}{obj}?sign=MBO:{access}:{signature}")
EOF
}

# The pages: text in the shared page's template, of the given sizes.
mkdir -p "$work/www/$bucket" "$work/pages"
python3 - "$work/pages" <<'EOF'
import sys
folder = sys.argv[1]
for name, size in (("page-4k", 4096), ("page-100k", 102400), ("page-1m", 1048576)):
    head = "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body><pre>"
    tail = "</pre></body></html>"
    line = "长文本分享 long text shared to a phone 0123456789\n".encode()
    body = (line * (size // len(line) + 1))[: size - len(head) - len(tail)]
    with open(f"{folder}/{name}.html", "wb") as out:
        out.write(head.encode() + body + tail.encode())
EOF
cp "$work/pages"/*.html "$work/www/$bucket/"

"$zcsd" --listen 127.0.0.1:0 --data "$work/data" --keys "$work/keys" --log "$work/zcsd.log" \
    > "$work/zcsd.out" &
zcsd_pid=$!
for _ in $(seq 100); do
    grep -q 'zcsd listening on' "$work/zcsd.out" 2>/dev/null && break
    sleep 0.1
done
zcsd_address=$(sed -n 's/^zcsd listening on //p' "$work/zcsd.out")
[ -n "$zcsd_address" ] || { echo "zcsd did not start" >&2; exit 1; }
for page in "$work/pages"/*.html; do
    object="/$(basename "$page")"
    curl -sf -T "$page" "http://$zcsd_address$(signed PUT "$object")" >/dev/null
done

nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx-temp"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<EOF
$user_line
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 1024; }
http {
    access_log $work/nginx-access.log;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    types { text/html html; }
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100;
    keepalive_timeout 5s;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
        add_header Content-Security-Policy "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; sandbox" always;
        add_header X-Content-Type-Options nosniff always;
        add_header X-Frame-Options DENY always;
        add_header Referrer-Policy no-referrer always;
        add_header Cache-Control no-store always;
        location / {
            dav_methods PUT;
            create_full_put_path on;
            client_max_body_size 16m;
        }
    }
}
EOF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$nginx_port/$bucket/page-4k.html" >/dev/null 2>&1 && break
    sleep 0.1
done

# zcsd's resident memory, sampled while the runs go on; the largest value is kept.
(
    peak=0
    while kill -0 "$zcsd_pid" 2>/dev/null; do
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$zcsd_pid/status" 2>/dev/null || echo 0)
        [ "${rss:-0}" -gt "$peak" ] && peak=$rss && echo "$peak" > "$work/rss-peak"
        sleep 0.1
    done
) &
sampler_pid=$!

# The PUT runs: 64 names in turn, the same 100 KB page each time.
put_paths_zcsd="$work/put-zcsd.txt"
put_paths_nginx="$work/put-nginx.txt"
for i in $(seq 64); do
    signed PUT "/put-$i.html" >> "$put_paths_zcsd"
    echo "/$bucket/put-$i.html" >> "$put_paths_nginx"
done
cat > "$work/put.lua" <<'EOF'
local paths = {}
for line in io.lines(os.getenv("BENCH_PATHS")) do paths[#paths + 1] = line end
local file = io.open(os.getenv("BENCH_BODY"), "rb")
local body = file:read("*a")
file:close()
local i = 0
request = function()
    i = i % #paths + 1
    return wrk.format("PUT", paths[i], { ["Content-Type"] = "text/html" }, body)
end
EOF

# Milliseconds of a wrk latency such as "812.00us", "1.23ms" or "1.02s".
to_ms() {
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
        printf "%.3f", n }'
}

# Runs wrk against URL (with wrk's extra arguments after it); prints "RPS P99_MS ERRORS".
run_wrk() {
    local url=$1
    shift
    local out
    out=$(wrk -t2 -c"$connections" -d"${seconds}s" --latency "$@" "$url")
    grep -E 'Non-2xx|Socket errors' <<< "$out" | sed "s|^|    $url: |" >> "$work/wrk-errors.txt" || true
    local rps p99 errors
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$out")
    p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<< "$out")")
    errors=$(awk '/Non-2xx or 3xx responses:/ { n += $NF } /Socket errors:/ {
                  for (i = 3; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i } END { print n + 0 }' <<< "$out")
    echo "$rps $p99 $errors"
}

declare -A result
# Each case runs nginx, then zcsd, then both once more; the better of the two runs counts for
# each, so a burst of other work on the machine does not decide the ratio.
bench_case() {
    local name=$1 zcsd_url=$2 nginx_url=$3
    shift 3
    local server url best rps p99 errors
    for round in 1 2; do
        for server in nginx zcsd; do
            [ "$server" = zcsd ] && url=$zcsd_url || url=$nginx_url
            if [ "$server" = zcsd ]; then
                export BENCH_PATHS=$put_paths_zcsd
            else
                export BENCH_PATHS=$put_paths_nginx
            fi
            read -r rps p99 errors < <(run_wrk "$url" "$@")
            best=${result[$name,$server,rps]:-0}
            if awk -v a="$rps" -v b="$best" 'BEGIN { exit !(a > b) }'; then
                result[$name,$server,rps]=$rps
                result[$name,$server,p99]=$p99
            fi
            result[$name,$server,errors]=$(( ${result[$name,$server,errors]:-0} + errors ))
        done
    done
}

export BENCH_BODY=$work/pages/page-100k.html
echo "zcsd $zcsd_address and nginx 127.0.0.1:$nginx_port, $connections connections, $seconds s a run" >&2
for size in 4k 100k 1m; do
    echo "GET $size ..." >&2
    bench_case "GET $size" "http://$zcsd_address$(signed GET "/page-$size.html")" \
        "http://127.0.0.1:$nginx_port/$bucket/page-$size.html"
done
echo "PUT 100k ..." >&2
bench_case "PUT 100k" "http://$zcsd_address" "http://127.0.0.1:$nginx_port" -s "$work/put.lua"

peak_hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$zcsd_pid/status")
peak_rss=$(cat "$work/rss-peak" 2>/dev/null || echo 0)

printf '\n%-10s | %12s %12s %7s | %10s %10s %7s | %s\n' "request" "zcsd req/s" "nginx req/s" "ratio" \
    "zcsd p99" "nginx p99" "ratio" "errors (zcsd/nginx)"
all_met=1
for name in "GET 4k" "GET 100k" "GET 1m" "PUT 100k"; do
    zr=${result[$name,zcsd,rps]}
    nr=${result[$name,nginx,rps]}
    zp=${result[$name,zcsd,p99]}
    np=${result[$name,nginx,p99]}
    rr=$(awk -v a="$zr" -v b="$nr" 'BEGIN { printf "%.2f", a / b }')
    pr=$(awk -v a="$zp" -v b="$np" 'BEGIN { printf "%.2f", a / b }')
    printf '%-10s | %12.0f %12.0f %6sx | %8.2fms %8.2fms %6sx | %s/%s\n' "$name" "$zr" "$nr" "$rr" \
        "$zp" "$np" "$pr" "${result[$name,zcsd,errors]}" "${result[$name,nginx,errors]}"
    if [[ $name == GET* ]]; then
        awk -v r="$rr" -v p="$pr" 'BEGIN { exit !(r >= 0.5 && p <= 2) }' || all_met=0
    fi
done
printf '\nzcsd resident memory: at most %.1f MB sampled during the runs, peak (VmHWM) %.1f MB\n' \
    "$(awk -v k="$peak_rss" 'BEGIN { print k / 1024 }')" "$(awk -v k="$peak_hwm" 'BEGIN { print k / 1024 }')"
[ "$peak_hwm" -lt $((64 * 1024)) ] || all_met=0
echo "zcsd's answers, by status: $(awk 'NF == 6 { n[$(NF - 1)]++ }
    END { for (s in n) printf "%s %d  ", s, n[s] }' "$work/zcsd.log")"
if [ -s "$work/wrk-errors.txt" ]; then
    echo "wrk's errors (timeouts are requests that took over 2 s):"
    sed 's/?sign=[^ ]*//' "$work/wrk-errors.txt"
fi
if [ "$all_met" = 1 ]; then
    echo "goals met: GET >= 0.5x nginx's requests per second, p99 <= 2x, memory < 64 MB"
else
    echo "goals NOT met: GET >= 0.5x nginx's requests per second, p99 <= 2x, memory < 64 MB"
fi
