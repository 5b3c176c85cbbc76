#!/usr/bin/env bash
# scripts/zcsd_local.sh against the real zcsd, in a throw-away user data folder, on a free
# loopback port:
#   zcsd_local_test.sh SOURCE_DIR ZCSD_BINARY
set -euo pipefail
source_dir=$1
zcsd=$2
storage="$source_dir/res/GlyphorRes/storage.ini"

work=$(mktemp -d)
others=()
cleanup() {
    local pid
    zcsd_local_stop || true
    for pid in ${others[@]+"${others[@]}"}; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_DATA_HOME="$work/share" XDG_CONFIG_HOME="$work/config" GLYPHOR_REGISTRY_ROOT="$work/registry"
data="$XDG_DATA_HOME/Zenku/ZenkuPinyin"
debugset="$data/debugset.ini"
. "$source_dir/scripts/zcsd_local.sh"

failures=0
check() { # MESSAGE COMMAND...
    local message=$1
    shift
    if "$@"; then
        echo "ok: $message"
    else
        echo "FAILED: $message"
        failures=$((failures + 1))
    fi
}
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
utf16_ini() { # FILE LINES...: writes an ini the way the input method does
    local file=$1
    shift
    { printf '\xff\xfe'; printf '%s\r\n' "$@" | iconv -f UTF-8 -t UTF-16LE; } > "$file"
}
# A signed PUT with the shipped keys, signed by the openssl tool; prints the status line.
signed_put() { # HOST:PORT OBJECT BODY
    local host=${1%:*} port=${1##*:} object=$2 body=$3 signature
    signature=$(printf 'MBO\nMethod=PUT\nBucket=der-ador-02\nObject=/%s\n' "$object" |
        openssl dgst -sha1 -hmac Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0 -binary | openssl base64 -A |
        sed 's/+/%2B/g; s,/,%2F,g; s/=/%3D/g')
    timeout 10 bash -c 'exec 3<>"/dev/tcp/$0/$1"
        printf "PUT /der-ador-02/%s?sign=MBO:Kx4mTq8WnLp2Rv7Ya1:%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" \
            "$2" "$3" "${#4}" "$4" >&3
        head -n 1 <&3' "$host" "$port" "$object" "$signature" "$body" | tr -d '\r'
}

# 1. Nothing configured, the port free: zcsd starts, debugset.ini points at it, all goes away.
port=$(free_port)
export GLYPHOR_ZCSD_PORT=$port
zcsd_local_start "$zcsd" "$storage"
check "zcsd started" test -n "$zcsd_local_pid"
check "zcsd answers on 127.0.0.1:$port" zcsd_answers "127.0.0.1:$port"
check "the shipped keys are accepted" \
    test "$(signed_put "127.0.0.1:$port" page.html hello)" = "HTTP/1.1 200 OK"
check "objects live in the user data folder" test -f "$data/zcsd/data/der-ador-02/page.html"
check "debugset.ini names the service" \
    test "$(ini_read "$debugset" default zcshostname)" = "127.0.0.1:$port"
check "debugset.ini is UTF-16LE with a byte-order mark" ini_is_utf16 "$debugset"
check "the keys file is private" \
    test "$(stat -c %a "$zcsd_local_keys_folder")/$(stat -c %a "$zcsd_local_keys_folder/keys")" = 700/600
started=$zcsd_local_pid
keys_folder=$zcsd_local_keys_folder
zcsd_local_stop
check "zcsd stopped" bash -c "! kill -0 $started 2>/dev/null"
check "the keys are gone" test ! -e "$keys_folder"
check "the debugset.ini it made is gone" test ! -e "$debugset"

# 2. The user's own host in debugset.ini: left alone, nothing started.
mkdir -p "$data"
utf16_ini "$debugset" "[default]" "zcshostname=storage.example.com"
cp "$debugset" "$work/before.ini"
zcsd_local_start "$zcsd" "$storage"
check "nothing started for a user's own host" test -z "$zcsd_local_pid"
zcsd_local_stop
check "the user's debugset.ini is untouched" cmp -s "$debugset" "$work/before.ini"

# 3. Keys of the user's own but no host: zcsd takes those keys; only the host comes and goes.
printf '[default]\r\nzcsak=UserAccess\r\nzcssk=UserSecret\r\n' > "$debugset"
zcsd_local_start "$zcsd" "$storage"
check "zcsd takes the keys the program signs with" \
    test "$(cat "$zcsd_local_keys_folder/keys")" = "UserAccess:UserSecret"
check "the host is added beside them" \
    test "$(ini_read "$debugset" default zcshostname)/$(ini_read "$debugset" default zcsak)" \
    = "127.0.0.1:$port/UserAccess"
check "an ASCII debugset.ini stays ASCII" bash -c "! head -c 2 '$debugset' | grep -q $'\xff'"
zcsd_local_stop
check "only the host is taken out again" \
    test "$(tr -d '\r' < "$debugset")" = "$(printf '[default]\nzcsak=UserAccess\nzcssk=UserSecret')"
rm -f "$debugset"

# 4. A zcsd already answering is used, and left running.
mkdir -p "$work/other"
printf 'Kx4mTq8WnLp2Rv7Ya1:Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0\n' > "$work/other/keys"
"$zcsd" --listen "127.0.0.1:$port" --data "$work/other/data" --keys "$work/other/keys" \
    > "$work/other/out" 2> /dev/null &
others+=($!)
for _ in $(seq 100); do grep -q listening "$work/other/out" && break; sleep 0.1; done
zcsd_local_start "$zcsd" "$storage"
check "no second zcsd" test -z "$zcsd_local_pid"
check "debugset.ini names the running one" \
    test "$(ini_read "$debugset" default zcshostname)" = "127.0.0.1:$port"
zcsd_local_stop
check "the running one still answers" zcsd_answers "127.0.0.1:$port"

# 5. The port is held by something else: zcsd takes any free port and says so in debugset.ini.
kill "${others[0]}"
wait "${others[0]}" 2>/dev/null || true
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("ready", flush=True); time.sleep(60)' \
    "$port" > "$work/holder" &
others+=($!)
for _ in $(seq 100); do grep -q ready "$work/holder" && break; sleep 0.1; done
zcsd_local_start "$zcsd" "$storage"
moved=$(ini_read "$debugset" default zcshostname)
check "zcsd moved to another port ($moved)" \
    bash -c "[ -n '$zcsd_local_pid' ] && [ '$moved' != '127.0.0.1:$port' ]"
check "and answers there" zcsd_answers "$moved"
zcsd_local_stop

# 6. A host left behind by a run that was killed is ours to replace, not the user's.
GLYPHOR_ZCSD_PORT=$(free_port)
utf16_ini "$debugset" "[default]" "zcshostname=127.0.0.1:1"
printf '127.0.0.1:1\n' > "$data/zcsd/debugset.host"
zcsd_local_start "$zcsd" "$storage"
check "a stale host of ours is replaced" \
    test "$(ini_read "$debugset" default zcshostname)" = "127.0.0.1:$GLYPHOR_ZCSD_PORT"
zcsd_local_stop

# 7. zcsd ended on its own (a crash, a signal to its group): clean-up still removes the keys and
#    the host, under set -e as in the run command's exit trap.
zcsd_local_start "$zcsd" "$storage"
keys_folder=$zcsd_local_keys_folder
kill "$zcsd_local_pid"
wait "$zcsd_local_pid" 2>/dev/null || true
check "clean-up after zcsd ended runs to its end" bash -c "
    set -euo pipefail; . '$source_dir/scripts/zcsd_local.sh'
    zcsd_local_pid=$zcsd_local_pid zcsd_local_keys_folder='$keys_folder'
    zcsd_local_debugset='$debugset' zcsd_local_written_host='$zcsd_local_written_host'
    zcsd_local_created_debugset=$zcsd_local_created_debugset
    zcsd_local_stop; echo finished" 
check "the keys are gone after all" test ! -e "$keys_folder"
check "and the host with them" test -z "$(ini_read "$debugset" default zcshostname)"
zcsd_local_pid="" zcsd_local_keys_folder="" zcsd_local_written_host=""

# 8. The registry names the user data folder (a backslashed path, which awk must not read as
#    escapes), as a plain or an expandable string; a relative XDG_DATA_HOME counts for nothing.
mkdir -p "$GLYPHOR_REGISTRY_ROOT/user"
for type in sz expand_sz; do
    printf '[Software\\Zenku\\ZenkuPinyin]\nAppData=%s:%s\n' "$type" "$work/elsewhere" \
        > "$GLYPHOR_REGISTRY_ROOT/user/registry.ini"
    check "the registry's $type AppData is the user data folder" \
        test "$(user_data_folder)" = "$work/elsewhere"
done
rm -f "$GLYPHOR_REGISTRY_ROOT/user/registry.ini"
check "a relative XDG_DATA_HOME is ignored" \
    test "$(XDG_DATA_HOME=relative HOME=/home/x user_data_folder)" = /home/x/.local/share/Zenku/ZenkuPinyin

if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed"
    exit 1
fi
