#!/usr/bin/env bash
# scripts/ceph_cluster.sh end to end on clusters of its own: the S3 requests the store makes,
# signed by curl; a lifecycle rule of one day; a stop that leaves nothing behind; a start killed
# half-way; folders that are not the script's. Needs root (skipped, 77, without it).
#   ceph_cluster_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
cluster="$source_dir/scripts/ceph_cluster.sh"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the Ceph daemons need root"
    exit 77
fi
# shellcheck source-path=SCRIPTDIR source=../script_helpers.sh
. "$source_dir/tests/script_helpers.sh"

bases=()
stop_clusters() {
    local b
    for b in ${bases[@]+"${bases[@]}"}; do
        "$cluster" stop "$b" > /dev/null 2>&1 || true
    done
    cleanup
}
trap stop_clusters EXIT

# Processes still running (not merely waiting to be collected) whose command line names BASE's
# configuration: daemons and clients of that cluster.
leftovers() { # BASE
    local p cmd
    for p in /proc/[0-9]*; do
        cmd=$( { tr '\0' ' ' < "$p/cmdline"; } 2> /dev/null) || continue
        [[ $cmd == *"$1/ceph.conf"* ]] || continue
        ended "${p#/proc/}" || echo "${p#/proc/} $cmd"
    done
}

ended() { # PID: gone, or waiting only to be collected by its parent
    local stat
    stat=$( { cat "/proc/$1/stat"; } 2> /dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}

all_ended() { # PID...
    local pid
    for pid; do
        ended "$pid" || return 1
    done
}

endpoint_on_loopback() {
    [[ $S3_ENDPOINT =~ ^http://127\.0\.0\.1:[0-9]+$ ]]
}

refused() { # COMMAND...: fails, saying why on standard error
    ! "$@" 2> /dev/null
}

all_gone() { # BASE
    local left
    left=$(leftovers "$1")
    [ -z "$left" ] || { echo "    still running: $left"; return 1; }
}

elapsed() { # START (date +%s%N)
    local ms=$((($(date +%s%N) - $1) / 1000000))
    printf '%d.%03d s' $((ms / 1000)) $((ms % 1000))
}

# 1. A cluster, and the env file it hands out.
base=$(mktemp -d /tmp/ceph.XXXXXX)
bases+=("$base")
t0=$(date +%s%N)
env_file=$("$cluster" start "$base")
echo "started in $(elapsed "$t0")"
check "start prints the path of its env file" test "$env_file" = "$base/s3.env"
check "the env file is for its owner alone" test "$(stat -c %a "$env_file")" = 600
# shellcheck source=/dev/null
. "$env_file"
check "the env file names the keys, the region and the configuration" \
    test -n "$AWS_ACCESS_KEY_ID" -a -n "$AWS_SECRET_ACCESS_KEY" -a "$AWS_REGION" = us-east-1 \
    -a "$CEPH_CONF" = "$base/ceph.conf"
check "the gateway is on loopback ($S3_ENDPOINT)" endpoint_on_loopback
daemons=$(awk '{ print $2 }' "$base/run/daemons" | paste -sd ,)
check "every daemon listens on loopback alone" \
    test -z "$(ss -Hltnp | grep -E "pid=(${daemons//,/|})," | awk '$4 !~ /^127\.0\.0\.1:/')"
check "the secret key is in no log" refused grep -rqF "$AWS_SECRET_ACCESS_KEY" "$base/log"

# The keys reach curl through a private file, not its command line.
printf 'user = "%s:%s"\n' "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" > "$work/keys.curl"
s3() { # CURL_ARGUMENTS...: a signed request; prints the HTTP status
    curl -sS --max-time 20 -K "$work/keys.curl" --aws-sigv4 "aws:amz:$AWS_REGION:s3" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -o "$work/reply" -D "$work/headers" \
        -w '%{http_code}' "$@"
}
header() { # NAME: its value in the last reply
    tr -d '\r' < "$work/headers" |
        awk -v name="$1" 'tolower($1) == tolower(name) ":" { sub(/^[^:]*: /, ""); print }'
}
reads_back() { # URL FILE: a GET answers 200 with FILE's bytes
    [ "$(s3 "$1")" = 200 ] && cmp -s "$work/reply" "$2"
}
reply_holds() { # URL TEXT: a GET answers 200 with TEXT in its body
    [ "$(s3 "$1")" = 200 ] && grep -qF "$2" "$work/reply"
}
bucket="$S3_ENDPOINT/glyphor-test"

# 2. Objects: put, get, head, a range, a server-side copy, delete.
check "a bucket is made" test "$(s3 -X PUT "$bucket")" = 200
head -c 300000 /dev/urandom > "$work/body"
md5=$(md5sum < "$work/body" | cut -d ' ' -f 1)
check "an object is stored" test "$(s3 -T "$work/body" "$bucket/dir/page.bin")" = 200
check "its ETag is the MD5 of its bytes" test "$(header ETag)" = "\"$md5\""
check "it reads back byte for byte" reads_back "$bucket/dir/page.bin" "$work/body"
check "HEAD gives its length and ETag" \
    test "$(s3 -I "$bucket/dir/page.bin")/$(header Content-Length)/$(header ETag)" \
    = "200/300000/\"$md5\""
dd if="$work/body" of="$work/range" bs=64K iflag=skip_bytes,count_bytes skip=1000 count=1000 \
    status=none
check "a ranged GET gives those bytes alone" \
    test "$(s3 -H 'Range: bytes=1000-1999' "$bucket/dir/page.bin")/$(header Content-Range)" \
    = "206/bytes 1000-1999/300000"
check "and they are the right ones" cmp -s "$work/reply" "$work/range"
check "a server-side copy is made" \
    test "$(s3 -X PUT -H 'x-amz-copy-source: /glyphor-test/dir/page.bin' "$bucket/copy.bin")" = 200
check "the copy reads back byte for byte" reads_back "$bucket/copy.bin" "$work/body"
check "the object is deleted" test "$(s3 -X DELETE "$bucket/dir/page.bin")" = 204
check "and is gone" test "$(s3 "$bucket/dir/page.bin")" = 404
check "while its copy stays" test "$(s3 -I "$bucket/copy.bin")" = 200

# 3. Signatures are checked: none, and the wrong secret, are refused.
check "an unsigned request is refused" \
    test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$bucket/copy.bin")" = 403
printf 'user = "%s:%s"\n' "$AWS_ACCESS_KEY_ID" "not-the-secret" > "$work/wrong.curl"
check "a request signed with the wrong secret is refused" \
    test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -K "$work/wrong.curl" \
        --aws-sigv4 "aws:amz:$AWS_REGION:s3" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
        "$bucket/copy.bin")" = 403

# 4. A lifecycle rule of one day expires objects under its prefix within seconds.
cat > "$work/lifecycle.xml" << 'EOF'
<LifecycleConfiguration><Rule><ID>one-day</ID><Filter><Prefix>expire/</Prefix></Filter><Status>Enabled</Status><Expiration><Days>1</Days></Expiration></Rule></LifecycleConfiguration>
EOF
check "a lifecycle rule of one day is set" \
    test "$(s3 -X PUT -T "$work/lifecycle.xml" \
        -H "Content-MD5: $(openssl md5 -binary "$work/lifecycle.xml" | base64)" \
        "$bucket?lifecycle=")" = 200
check "and reads back" reply_holds "$bucket?lifecycle=" "<Days>1</Days>"
echo short-lived > "$work/small"
check "objects in and out of its prefix are stored" \
    test "$(s3 -T "$work/small" "$bucket/expire/a")/$(s3 -T "$work/small" "$bucket/keep/a")" \
    = 200/200
t0=$(date +%s%N)
expired=0
for _ in $(seq 30); do
    "$cluster" lc "$base" > /dev/null 2>&1 || true
    if [ "$(s3 -I "$bucket/expire/a")" = 404 ]; then
        expired=1
        break
    fi
    sleep 1
done
echo "expired after $(elapsed "$t0")"
check "the object under the prefix expires within 30 s" test "$expired" = 1
check "the object outside it stays" test "$(s3 -I "$bucket/keep/a")" = 200

# 5. stop ends every daemon and removes the folder; a second stop is harmless.
read -r -a daemon_pids <<< "$(awk '{ print $2 }' "$base/run/daemons" | paste -sd ' ')"
t0=$(date +%s%N)
check "stop succeeds" "$cluster" stop "$base"
echo "stopped in $(elapsed "$t0")"
check "no daemon of it is left" all_gone "$base"
check "its recorded daemons have ended" all_ended "${daemon_pids[@]}"
check "its folder is gone" test ! -e "$base"
check "a second stop does nothing and succeeds" "$cluster" stop "$base"

# 6. A start killed half-way (a test's time-out): stop still ends what it had started.
base=$(mktemp -d /tmp/ceph.XXXXXX)
bases+=("$base")
"$cluster" start "$base" > /dev/null 2> "$work/killed.err" &
starter=$!
for _ in $(seq 300); do
    grep -qs '^osd\.0 ' "$base/run/daemons" && break
    sleep 0.1
done
kill -KILL "$starter"
wait "$starter" 2> /dev/null || true
check "the killed start had launched daemons" test -n "$(leftovers "$base")"
check "stop after it succeeds" "$cluster" stop "$base"
check "nothing of the killed start is left" all_gone "$base"
check "its folder is gone" test ! -e "$base"

# 7. Folders that are not the script's are left alone.
other=$(mktemp -d /tmp/ceph.XXXXXX)
echo keep > "$other/file"
check "stop refuses a folder the script did not make" refused "$cluster" stop "$other"
check "start refuses a folder that is not empty" refused "$cluster" start "$other"
check "and both leave it as it was" test "$(cat "$other/file")" = keep
rm -f "$other/file"
chown nobody "$other"
check "start refuses an empty folder of another user" refused "$cluster" start "$other"
mkdir "$other/run"
: > "$other/.glyphor-ceph-cluster"
echo "mon.a $$ 0" > "$other/run/daemons"
check "stop refuses another user's folder, whatever it lists" refused "$cluster" stop "$other"
check "and leaves it" test -e "$other/run/daemons"
rm -rf "$other"
long="/tmp/$(printf 'x%.0s' $(seq 60))"
check "start refuses a folder too long for the daemons' sockets" refused "$cluster" start "$long"
check "and makes nothing" test ! -e "$long"

finish
