#!/usr/bin/env bash
# A throw-away one-node Ceph cluster with its S3 gateway on loopback, for the tests of the S3
# store and for trying it by hand. Needs root (the daemons) and the Ceph packages of
# scripts/deps.sh.
#
#   scripts/ceph_cluster.sh start BASE   starts it; prints the path of its env file, BASE/s3.env
#   scripts/ceph_cluster.sh stop BASE    ends the daemons it started and removes BASE
#   scripts/ceph_cluster.sh lc BASE      runs a lifecycle pass over every bucket now
#   scripts/ceph_cluster.sh gateway-stop BASE    ends only the S3 gateway (an outage, for tests)
#   scripts/ceph_cluster.sh gateway-start BASE   starts it again on its port, once it answers
#
# BASE is a folder of its own, missing or empty, whose full path is at most 50 bytes (the
# daemons' Unix sockets live in it), e.g. `mktemp -d /tmp/ceph.XXXXXX`. Everything is under it:
# the configuration BASE/ceph.conf, the keyring, the data (held in memory by the OSD), sockets,
# process ids, the logs (BASE/log) and the env file (mode 0600, sourceable by a shell):
#   AWS_ACCESS_KEY_ID=...              the S3 user's keys
#   AWS_SECRET_ACCESS_KEY=...
#   AWS_REGION=us-east-1               the gateway takes any region in a signature
#   S3_ENDPOINT=http://127.0.0.1:PORT  path-style buckets: S3_ENDPOINT/BUCKET/KEY
#   CEPH_CONF=BASE/ceph.conf           for `ceph` and `radosgw-admin` by hand
#
# One monitor, one OSD on the in-memory object store, the gateway; no manager, no systemd. The
# lifecycle clock is fast: a rule of one day expires objects within seconds. curl signs with
#   curl --aws-sigv4 aws:amz:us-east-1:s3 --user KEY:SECRET \
#        -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ...
# (the gateway refuses a signature without that header, which curl 7.88 does not send), and a
# sub-resource needs its "=": BUCKET?lifecycle= (curl 7.88 signs a bare ?lifecycle wrongly).
set -euo pipefail
# Keys, the keyring and logs: nothing under BASE is for other users.
umask 077

readonly marker=.glyphor-ceph-cluster
readonly start_timeout=60 # seconds for the whole start
readonly stop_timeout=10  # seconds a daemon has after TERM; the gateway takes up to 1
readonly max_base_bytes=50

usage() {
    echo "usage: $0 start|stop|lc|gateway-stop|gateway-start BASE" >&2
    exit 2
}

say() { echo "ceph_cluster: $*" >&2; }

die() {
    say "$*"
    exit 1
}

# Two distinct free loopback ports, held together while chosen so they differ, below the range
# the kernel hands out to outgoing connections. A daemon may still lose one to another program
# before it binds; start notices and tries again.
free_ports() {
    python3 - <<'EOF'
import random, socket
held = []
for _ in range(200):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.randrange(20000, 32000)))
    except OSError:
        s.close()
        continue
    held.append(s)
    if len(held) == 2:
        break
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

pick_ports() { # [gateway]: new ports for both, or only for the gateway
    local ports mon rgw
    ports=$(free_ports)
    read -r mon rgw <<< "$ports"
    [ -n "$rgw" ] || die "no free loopback port found"
    [ "${1:-}" = gateway ] || mon_port=$mon
    rgw_port=$rgw
}

write_conf() {
    cat > "$base/ceph.conf" <<EOF
[global]
fsid = $fsid
mon_host = [v2:127.0.0.1:$mon_port]
mon_initial_members = a
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_msgr2 = true
# A port lost to another program is noticed at once, not after three tries five seconds apart.
ms_bind_retry_count = 1
ms_bind_retry_delay = 0
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
keyring = $base/keyring
run_dir = $base/run
crash_dir = $base/crash
log_file = $base/log/\$name.log
mon_cluster_log_file = $base/log/cluster.log
mon_data = $base/mon
osd_data = $base/osd
rgw_data = $base/rgw
# One copy on the one OSD, few placement groups, and no health warning about either.
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
# Without it every change of the maps waits a second, and start takes 16 s.
paxos_propose_interval = 0.1

[osd]
osd_objectstore = memstore
# Each write leaves an entry in its placement group's log, kept for recovery onto other OSDs, of
# which there are none: by default up to 5000 a group, all in memory here.
osd_min_pg_log_entries = 50
osd_max_pg_log_entries = 100
osd_target_pg_log_entries_per_osd = 3000
osd_pg_log_dups_tracked = 100
osd_pg_log_trim_min = 10

[client]
# Without tcp_nodelay every small answer waits some 40 ms for the client's delayed ACK (its
# header and body leave in two writes): a connection then makes 22 requests a second, not 700.
rgw_frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
# Here and not under the gateway's own name, so that radosgw-admin sees them too. A day of a
# lifecycle rule lasts 2 s; deleted data is collected within seconds, not after two hours.
rgw_lc_debug_interval = 2
rgw_gc_obj_min_wait = 2
rgw_gc_processor_period = 2
rgw_gc_processor_max_time = 2
# One shard each for the queues of collection and lifecycle, not 32: every pass locks and reads
# each shard, which at the periods above made a hundred writes a second on an idle cluster.
rgw_gc_max_objs = 1
rgw_lc_max_objs = 1
# A TERM that comes while the lifecycle worker is inside a bucket's pass (about 2 s of every 2
# once a bucket has a rule) is not finished: the gateway ends when this timeout's alarm rings
# (by default after 120 s). Nothing it holds outlives the cluster, so 1 s is enough. More
# lifecycle workers made it longer still.
rgw_lc_max_worker = 1
rgw_exit_timeout_secs = 1
# Requests are coroutines on the frontend's threads; 512 threads serve no test better than 16.
rgw_thread_pool_size = 16
EOF
}

make_key() { # ENTITY CAPABILITIES...: its keyring, BASE/keyring.ENTITY
    local entity=$1
    shift
    timeout 10 ceph-authtool --create-keyring "$base/keyring.$entity" --gen-key -n "$entity" \
        "$@" > /dev/null
}

# Every daemon's key in one keyring, which the monitor takes in when it is made. The keys are
# made side by side: one after the other took a second on a busy machine.
make_keyring() {
    local pids=() pid status=0
    make_key mon. --cap mon 'allow *' &
    pids+=($!)
    make_key client.admin --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' &
    pids+=($!)
    make_key osd.0 --cap mon 'allow profile osd' --cap osd 'allow *' \
        --cap mgr 'allow profile osd' &
    pids+=($!)
    make_key client.rgw.gw --cap mon 'allow rw' --cap osd 'allow rwx' --cap mgr 'allow rw' &
    pids+=($!)
    for pid in "${pids[@]}"; do
        wait "$pid" || status=1
    done
    [ "$status" -eq 0 ] || die "ceph-authtool could not make the keys"
    cat "$base"/keyring.* > "$base/keyring"
    rm -f "$base"/keyring.*
}

process_start() { # PID: its start time since boot in clock ticks; fails once it has ended
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # The name in parentheses may hold blanks; the fields after it do not.
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    # A daemon that ended and waits for its parent to collect it counts as ended.
    [ "$1" != Z ] && [ "$1" != X ] || return 1
    echo "${20}"
}

ours() { # PID START: true while that very process runs (not another that took its id)
    local now
    now=$(process_start "$1") || return 1
    [ "$now" = "$2" ]
}

# Runs COMMAND in the background under NAME, its output appended to OUT and its errors to ERR;
# its id is in $!. The new process notes itself before it becomes COMMAND, so that stop finds
# everything start launched even when start was killed at that moment.
spawn() { # NAME OUT ERR COMMAND...
    local name=$1 out=$2 err=$3 pid
    shift 3
    (
        me=$BASHPID
        echo "$name $me $(process_start "$me")" >> "$base/run/daemons"
        exec "$@" < /dev/null >> "$out" 2>> "$err"
    ) &
    pid=$!
    for _ in $(seq 200); do
        grep -qs "^$name $pid " "$base/run/daemons" && return 0
        sleep 0.01
    done
    die "$name (process $pid) did not start"
}

# A daemon in the foreground of a background process, so that its id is known.
launch() { # NAME COMMAND...
    local name=$1
    shift
    spawn "$name" "$base/log/$name.out" "$base/log/$name.out" "$@" -f
}

last_record() { # NAME: "PID START" of its last start
    local name pid started last=""
    [ -f "$base/run/daemons" ] || return 1
    while read -r name pid started; do
        [ "$name" = "$1" ] && last="$pid $started"
    done < "$base/run/daemons"
    [ -n "$last" ] && echo "$last"
}

daemon_alive() { # NAME: its last recorded process still runs
    local record pid started
    record=$(last_record "$1") || return 1
    read -r pid started <<< "$record"
    ours "$pid" "$started"
}

# Ends one daemon: TERM, a bounded wait, then KILL.
stop_daemon() { # NAME PID START
    local name=$1 pid=$2 started=$3 begun=$SECONDS deadline=$((SECONDS + stop_timeout))
    ours "$pid" "$started" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    while ours "$pid" "$started"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "$name (process $pid) ignored TERM for $stop_timeout s; killing it"
            kill -KILL "$pid" 2>/dev/null || true
            for _ in $(seq 100); do
                ours "$pid" "$started" || return 0
                sleep 0.05
            done
            say "$name (process $pid) outlived KILL"
            return 1
        fi
        sleep 0.02
    done
    [ $((SECONDS - begun)) -lt 3 ] || say "$name took $((SECONDS - begun)) s to end after TERM"
}

# Ends every process recorded under BASE: the gateway while the OSD still answers it, then any
# client that start left running, the OSD while the monitor still takes its leave (each would
# wait 5 s otherwise), the monitor last.
stop_daemons() {
    local file=$base/run/daemons entry name pid started role turn status=0
    [ -f "$file" ] || return 0
    local -a entries
    mapfile -t entries < <(tac "$file")
    for turn in 1 2 3 4; do
        for entry in ${entries[@]+"${entries[@]}"}; do
            read -r name pid started <<< "$entry"
            case "$name" in
                client.rgw.*) role=1 ;;
                osd.*) role=3 ;;
                mon.*) role=4 ;;
                *) role=2 ;;
            esac
            [ "$role" = "$turn" ] || continue
            stop_daemon "$name" "$pid" "$started" || status=1
        done
    done
    [ "$status" -eq 0 ] && rm -f "$file"
    return "$status"
}

log_tail() { # NAME: the last lines of its log and of what it wrote to its terminal
    local f
    for f in "$base/log/$1.log" "$base/log/$1.out"; do
        if [ -s "$f" ]; then
            echo "--- last lines of $f:" >&2
            tail -n 15 "$f" >&2
        fi
    done
}

# Fails naming the first of the daemons that has ended, with its log.
check_alive() {
    local name
    for name in "$@"; do
        if ! daemon_alive "$name"; then
            log_tail "$name"
            die "$name ended during start"
        fi
    done
}

# NAME, a daemon this start launched and that has ended: true when its port was taken. The
# gateway then ends with EADDRINUSE, at times before its log reaches the file.
lost_port() {
    local record pid status=0
    record=$(last_record "$1") || return 1
    pid=${record%% *}
    wait "$pid" 2>/dev/null || status=$?
    [ "$status" -eq 98 ] ||
        grep -qs 'Address already in use' "$base/log/$1.out" "$base/log/$1.log"
}

admin() {
    timeout 60 radosgw-admin -c "$base/ceph.conf" "$@"
}

owned_by_me() { # PATH, not followed when a link
    [ "$(stat -c %u -- "$1")" = "$(id -u)" ]
}

# The monitor, made afresh for the ports of the configuration, and started.
start_monitor() {
    rm -rf "$base/mon" "$base/monmap"
    timeout 10 monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" \
        "$base/monmap" > /dev/null
    if ! timeout 30 ceph-mon -c "$base/ceph.conf" --mkfs -i a --monmap "$base/monmap" \
        --keyring "$base/keyring" > "$base/log/mon.a.mkfs.out" 2>&1; then
        log_tail mon.a.mkfs
        die "the monitor could not be made"
    fi
    launch mon.a ceph-mon -c "$base/ceph.conf" -i a
}

# Runs a client COMMAND, its output to OUT and its errors to BASE/log/LOG.out, for at most
# SECONDS and only while the daemons in NAMES run: a client waits long for a daemon that has
# ended. Status 124 after the time, 125 when a daemon ended, else the command's.
run_watched() { # SECONDS "NAMES" OUT LOG COMMAND...
    local deadline=$((SECONDS + $1)) names=$2 out=$3 log=$4 pid name status=0
    shift 4
    spawn "$log" "$out" "$base/log/$log.out" "$@"
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        for name in $names; do
            daemon_alive "$name" || status=125
        done
        [ "$SECONDS" -lt "$deadline" ] || status=124
        if [ "$status" -ne 0 ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            return "$status"
        fi
        sleep 0.05
    done
    wait "$pid" || status=$?
    return "$status"
}

start_gateway() {
    launch client.rgw.gw radosgw -c "$base/ceph.conf" -n client.rgw.gw
}

gateway_answers() {
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$rgw_port/"
}

# A signed request that lists the user's buckets; the keys go to curl on its standard input,
# not on a command line that every local user can read.
signed_list() {
    curl -sf -o /dev/null --max-time 5 -K - --aws-sigv4 "aws:amz:us-east-1:s3" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "http://127.0.0.1:$rgw_port/" \
        <<< "user = \"$access_key:$secret_key\""
}

start() {
    [ "$(id -u)" -eq 0 ] || die "the Ceph daemons need root"
    local t0 deadline=$((SECONDS + start_timeout))
    t0=$(date +%s%N)
    base=$(realpath -m "$base")
    # The longest socket path: BASE/run/ceph-client.admin.PID.CONTEXT.asok, 107 bytes at most.
    [ "${#base}" -le "$max_base_bytes" ] ||
        die "$base is too long for the daemons' sockets (at most $max_base_bytes bytes)"
    if [ -e "$base" ] || [ -L "$base" ]; then
        if [ -L "$base" ] || [ ! -d "$base" ]; then
            die "$base is not a folder"
        fi
        owned_by_me "$base" || die "$base belongs to another user"
        [ ! -e "$base/$marker" ] || die "$base holds a cluster already; stop it first"
        [ -z "$(ls -A "$base")" ] || die "$base is not empty"
    else
        mkdir -m 0700 "$base" || die "cannot make $base"
    fi
    : > "$base/$marker"
    started=1
    chmod 0700 "$base"
    mkdir -p "$base/run" "$base/log" "$base/osd" "$base/rgw" "$base/crash"

    fsid=$(cat /proc/sys/kernel/random/uuid)
    osd_uuid=$(cat /proc/sys/kernel/random/uuid)
    make_keyring
    local try
    for try in 1 2 3; do
        pick_ports
        write_conf
        start_monitor
        if [ "$try" -eq 1 ]; then
            # Made while the monitor starts: making the OSD's store needs no monitor, unless
            # asked for its configuration (which waits five minutes for a monitor that died).
            if ! timeout 30 ceph-osd -c "$base/ceph.conf" --mkfs --no-mon-config -i 0 \
                --osd-uuid "$osd_uuid" > "$base/log/osd.0.mkfs.out" 2>&1; then
                log_tail osd.0.mkfs
                die "the OSD could not be made"
            fi
        fi
        if run_watched 20 mon.a /dev/null osd-new \
            ceph -c "$base/ceph.conf" --connect-timeout 20 osd new "$osd_uuid" 0; then
            break
        fi
        if [ "$try" -lt 3 ] && ! daemon_alive mon.a && lost_port mon.a; then
            say "the monitor lost its port $mon_port to another program; trying another"
            stop_daemons
            continue
        fi
        log_tail mon.a
        log_tail osd-new
        die "the monitor did not register the OSD"
    done
    launch osd.0 ceph-osd -c "$base/ceph.conf" -i 0

    # The S3 user is made before the gateway starts: radosgw-admin tells every running gateway
    # of the change and waits for each, a gateway that failed to start included (30 s). It
    # waits for the OSD, and makes the keys (from the kernel's random source), which are never
    # on a command line and go from its output only into the private env file.
    local status=0
    run_watched $((deadline - SECONDS)) "mon.a osd.0" "$base/run/user.json" user \
        radosgw-admin -c "$base/ceph.conf" user create --uid=glyphor --display-name=glyphor ||
        status=$?
    case "$status" in
        0) ;;
        124) log_tail osd.0; die "the S3 user was not made within $start_timeout s" ;;
        125) check_alive mon.a osd.0 ;;
        *) log_tail user; die "radosgw-admin could not make the S3 user" ;;
    esac
    local keys
    keys=$(python3 -c '
import json, sys
key = json.load(sys.stdin)["keys"][0]
print(key["access_key"], key["secret_key"])' < "$base/run/user.json")
    rm -f "$base/run/user.json"
    read -r access_key secret_key <<< "$keys"

    start_gateway
    local moves=0
    until gateway_answers; do
        if ! daemon_alive client.rgw.gw; then
            if [ "$moves" -ge 3 ] || ! lost_port client.rgw.gw; then
                log_tail client.rgw.gw
                die "client.rgw.gw ended during start"
            fi
            say "the gateway lost its port $rgw_port to another program; trying another"
            moves=$((moves + 1))
            pick_ports gateway
            write_conf
            start_gateway
        fi
        check_alive mon.a osd.0
        if [ "$SECONDS" -ge "$deadline" ]; then
            log_tail osd.0
            log_tail client.rgw.gw
            die "the gateway did not answer within $start_timeout s"
        fi
        sleep 0.05
    done
    until signed_list; do
        check_alive client.rgw.gw
        if [ "$SECONDS" -ge "$deadline" ]; then
            log_tail client.rgw.gw
            die "the gateway refused a signed request for $start_timeout s"
        fi
        sleep 0.05
    done
    cat > "$base/s3.env.new" <<EOF
AWS_ACCESS_KEY_ID=$access_key
AWS_SECRET_ACCESS_KEY=$secret_key
AWS_REGION=us-east-1
S3_ENDPOINT=http://127.0.0.1:$rgw_port
CEPH_CONF=$base/ceph.conf
EOF
    mv "$base/s3.env.new" "$base/s3.env"
    local ms=$((($(date +%s%N) - t0) / 1000000))
    say "S3 on http://127.0.0.1:$rgw_port after $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s;" \
        "logs in $base/log"
    echo "$base/s3.env"
}

stop() {
    base=$(realpath -m "$base")
    [ -e "$base" ] || [ -L "$base" ] || return 0
    # The list of processes to end must be the one start wrote, not another user's.
    if [ -L "$base" ] || [ ! -e "$base/$marker" ] || ! owned_by_me "$base" ||
        { [ -e "$base/run/daemons" ] && ! owned_by_me "$base/run/daemons"; }; then
        die "$base was not made by this script; leaving it alone"
    fi
    stop_daemons || die "daemons of $base still run; leaving it"
    rm -rf "$base"
}

# The cluster in BASE, made by this script for this user; dies otherwise.
check_own_cluster() {
    base=$(realpath -m "$base")
    if [ -L "$base" ] || [ ! -e "$base/$marker" ] || ! owned_by_me "$base" ||
        [ ! -f "$base/run/daemons" ] || ! owned_by_me "$base/run/daemons"; then
        die "no cluster of this script in $base"
    fi
}

gateway_stop() {
    check_own_cluster
    local record pid started
    record=$(last_record client.rgw.gw) || die "no gateway was started in $base"
    read -r pid started <<< "$record"
    stop_daemon client.rgw.gw "$pid" "$started" || die "the gateway of $base did not end"
}

# The gateway again, on the port of the configuration (what clients were told in s3.env): a
# port lost to another program meanwhile is a failure, not a move.
gateway_start() {
    check_own_cluster
    local deadline=$((SECONDS + start_timeout))
    daemon_alive client.rgw.gw && die "the gateway of $base runs already"
    rgw_port=$(sed -n 's/^rgw_frontends = beast endpoint=127\.0\.0\.1:\([0-9]*\)\( .*\)\{0,1\}$/\1/p' \
        "$base/ceph.conf")
    [ -n "$rgw_port" ] || die "$base/ceph.conf names no gateway port"
    access_key=$(sed -n 's/^AWS_ACCESS_KEY_ID=//p' "$base/s3.env")
    secret_key=$(sed -n 's/^AWS_SECRET_ACCESS_KEY=//p' "$base/s3.env")
    check_alive mon.a osd.0
    start_gateway
    until gateway_answers && signed_list; do
        if ! daemon_alive client.rgw.gw; then
            log_tail client.rgw.gw
            die "the gateway ended during its start"
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            log_tail client.rgw.gw
            die "the gateway did not answer within $start_timeout s"
        fi
        sleep 0.05
    done
    say "S3 on http://127.0.0.1:$rgw_port again"
}

# A start that fails or is interrupted ends the daemons it started; the logs stay for a look.
start_failed() {
    local status=$?
    [ "$status" -ne 0 ] || return 0
    if [ "$started" = 1 ]; then
        stop_daemons || true
        say "start failed; the logs stay in $base/log until: $0 stop $base"
    fi
    exit "$status"
}

[ $# -eq 2 ] || usage
command=$1
base=$2
[ -n "$base" ] || usage
fsid="" osd_uuid="" mon_port="" rgw_port="" access_key="" secret_key="" started=0

case "$command" in
    start)
        trap start_failed EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
        start
        trap - EXIT
        ;;
    stop) stop ;;
    lc)
        [ -e "$base/$marker" ] || die "no cluster in $base"
        admin lc process
        ;;
    gateway-stop) gateway_stop ;;
    gateway-start) gateway_start ;;
    *) usage ;;
esac
