# Starts and stops the local storage service for scripts/run.sh; source it, then call
#   zcsd_local_start ZCSD_BINARY STORAGE_INI [lan]   and, when the window has closed,
#   zcsd_local_stop
#
# zcsd_local_start serves zcsd on 127.0.0.1 (with "lan": on this machine's local-network address)
# at port $GLYPHOR_ZCSD_PORT (default 8471), with its data in the user data folder and
# --max-age 600, unless a zcsd answers there already. When the address differs from the one in
# STORAGE_INI (the program's shipped settings), it is written into "debugset.ini" in the user
# data folder, and zcsd_local_stop takes it out again. A user whose "debugset.ini" names a host of
# its own keeps it: nothing is started and nothing is written.

zcsd_local_pid=""
zcsd_local_served=""
zcsd_local_keys_folder=""
zcsd_local_debugset=""
zcsd_local_written_host=""
zcsd_local_created_debugset=0

# The value of KEY in [SECTION] of an ini file (UTF-16LE with its byte-order mark, UTF-8 or
# ASCII); names compared without regard to case, blanks and one pair of quotes removed.
ini_read() {
    local file=$1 section=$2 key=$3
    [ -f "$file" ] || return 0
    # Through the environment: awk would read escapes such as the "\Z" of a registry path in -v.
    ini_to_utf8 "$file" | INI_SECTION=$section INI_KEY=$key awk '
        BEGIN { section = tolower(ENVIRON["INI_SECTION"]); key = tolower(ENVIRON["INI_KEY"]) }
        { sub(/\r$/, "") }
        /^[ \t]*\[/ { name = $0; sub(/^[ \t]*\[/, "", name); sub(/\].*$/, "", name)
                      inside = (tolower(name) == section); next }
        inside && index($0, "=") > 0 {
            name = substr($0, 1, index($0, "=") - 1); gsub(/^[ \t]+|[ \t]+$/, "", name)
            if (tolower(name) != key) next
            value = substr($0, index($0, "=") + 1); gsub(/^[ \t]+|[ \t]+$/, "", value)
            if (value ~ /^".*"$/ || value ~ /^\047.*\047$/) value = substr(value, 2, length(value) - 2)
            if (!found) print value
            found = 1
        }' || true
}

ini_is_utf16() {
    [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' \n')" = "fffe" ]
}

ini_to_utf8() {
    if ini_is_utf16 "$1"; then
        tail -c +3 "$1" | iconv -f UTF-16LE -t UTF-8
    else
        sed '1s/^\xEF\xBB\xBF//' "$1"
    fi
}

# Rewrites FILE (kept in its encoding; a new one is UTF-16LE with a byte-order mark and CR LF, as
# the input method writes it) with KEY in [SECTION] set to VALUE, or removed when VALUE is empty.
ini_write() {
    local file=$1 section=$2 key=$3 value=$4 utf16=1 text
    if [ -f "$file" ]; then
        ini_is_utf16 "$file" || utf16=0
        text=$(ini_to_utf8 "$file")
    else
        text=""
    fi
    text=$(printf '%s\n' "$text" | INI_SECTION=$section INI_KEY=$key INI_VALUE=$value awk '
        BEGIN {
            section = tolower(ENVIRON["INI_SECTION"]); key = ENVIRON["INI_KEY"]; k = tolower(key)
            value = ENVIRON["INI_VALUE"]
        }
        { line = $0; sub(/\r$/, "", line) }
        /^[ \t]*\[/ {
            if (inside && !done && value != "") { print key "=" value; done = 1 }
            name = line; sub(/^[ \t]*\[/, "", name); sub(/\].*$/, "", name)
            inside = (tolower(name) == section); seen = seen || inside; print line; next
        }
        inside && index(line, "=") > 0 {
            name = substr(line, 1, index(line, "=") - 1); gsub(/^[ \t]+|[ \t]+$/, "", name)
            if (tolower(name) == k) { if (value != "" && !done) { print key "=" value; done = 1 }; next }
        }
        NR > 1 || line != "" { print line }
        END {
            if (value != "" && !done) { if (!seen) print "[" section "]"; print key "=" value }
        }')
    local temp
    temp=$(mktemp "$(dirname "$file")/.debugset.XXXXXX") || return 1
    if [ "$utf16" = 1 ]; then
        { printf '\xff\xfe'; printf '%s\n' "$text" | sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE; } > "$temp"
    else
        printf '%s\n' "$text" > "$temp"
    fi
    mv -f "$temp" "$file"
}

# $VARIABLE when it holds an absolute path, else FALLBACK under the home folder, as the program
# finds its XDG folders.
xdg_folder() {
    local value=${!1:-}
    if [ "${value#/}" != "$value" ]; then
        printf '%s\n' "$value"
    else
        printf '%s\n' "$HOME/$2"
    fi
}

# The input method's user data folder: the registry value "AppData" of the user hive, else
# $XDG_DATA_HOME/Zenku/ZenkuPinyin.
user_data_folder() {
    local hive
    if [ -n "${GLYPHOR_REGISTRY_ROOT:-}" ]; then
        hive="$GLYPHOR_REGISTRY_ROOT/user/registry.ini"
    else
        hive="$(xdg_folder XDG_CONFIG_HOME .config)/zenku/registry.ini"
    fi
    local folder
    folder=$(ini_read "$hive" 'Software\Zenku\ZenkuPinyin' AppData)
    folder=${folder#sz:}
    folder=${folder#expand_sz:}
    if [ -z "$folder" ]; then
        folder="$(xdg_folder XDG_DATA_HOME .local/share)/Zenku/ZenkuPinyin"
    fi
    printf '%s\n' "$folder"
}

# True when a zcsd answers at HOST:PORT.
zcsd_answers() {
    local host=${1%:*} port=${1##*:}
    local reply
    reply=$(timeout 3 bash -c \
        'exec 3<>"/dev/tcp/$0/$1" && printf "HEAD / HTTP/1.0\r\n\r\n" >&3 && cat <&3' \
        "$host" "$port" 2>/dev/null | tr -d '\r') || true
    grep -qi '^Server: zcsd$' <<< "$reply"
}

# This machine's address on its local network (the one its default route leaves from).
lan_address() {
    local address
    address=$(ip -4 route get 1.1.1.1 2>/dev/null |
              awk '{ for (i = 1; i < NF; i++) if ($i == "src") { print $(i + 1); exit } }')
    if [ -z "$address" ]; then
        address=$(hostname -I 2>/dev/null | awk '{ print $1 }')
    fi
    case "$address" in
        "" | 127.*) return 1 ;;
    esac
    printf '%s\n' "$address"
}

# Starts ZCSD listening on LISTEN; zcsd_local_served receives the address it serves on. Fails
# when it does not start.
zcsd_local_launch() {
    local zcsd=$1 listen=$2 data=$3 keys=$4
    local out="$data/zcsd.address"
    rm -f "$out"
    "$zcsd" --listen "$listen" --data "$data/data" --keys "$keys" --max-age 600 \
        > "$out" 2> "$data/zcsd.log" < /dev/null &
    zcsd_local_pid=$!
    local i
    for i in $(seq 100); do
        if grep -q '^zcsd listening on ' "$out" 2>/dev/null; then
            zcsd_local_served=$(sed -n 's/^zcsd listening on //p' "$out")
            return 0
        fi
        if ! kill -0 "$zcsd_local_pid" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    kill "$zcsd_local_pid" 2>/dev/null || true
    wait "$zcsd_local_pid" 2>/dev/null || true
    zcsd_local_pid=""
    return 1
}

zcsd_local_start() {
    local zcsd=$1 storage=$2 mode=${3:-}
    local data
    data=$(user_data_folder)
    mkdir -p "$data/zcsd"
    zcsd_local_debugset="$data/debugset.ini"
    local state="$data/zcsd/debugset.host"

    local shipped_host user_host ours=""
    shipped_host=$(ini_read "$storage" default zcshostname)
    user_host=$(ini_read "$zcsd_local_debugset" default zcshostname)
    [ -f "$state" ] && ours=$(cat "$state")
    if [ -n "$user_host" ] && [ "$user_host" != "$ours" ]; then
        echo "Storage service: $user_host, as $zcsd_local_debugset says; not starting zcsd."
        return 0
    fi

    local address=127.0.0.1
    if [ "$mode" = lan ]; then
        if ! address=$(lan_address); then
            echo "No local-network address found; cannot serve zcsd on the local network." >&2
            return 1
        fi
    fi
    local host="$address:${GLYPHOR_ZCSD_PORT:-8471}"
    if zcsd_answers "$host"; then
        echo "Storage service: the zcsd already answering on $host."
    else
        zcsd_local_keys_folder=$(mktemp -d "${TMPDIR:-/tmp}/glyphor-zcsd-keys.XXXXXX") || return 1
        local keys="$zcsd_local_keys_folder/keys"
        # The keys the program signs with: those of debugset.ini where it sets them.
        local ak sk
        ak=$(ini_read "$zcsd_local_debugset" default zcsak)
        sk=$(ini_read "$zcsd_local_debugset" default zcssk)
        if [ "$mode" = lan ] && [ -z "$sk" ]; then
            echo "Warning: the shipped storage keys are public; anyone on the network who has" \
                "them can store and read pages. Set your own zcsak and zcssk in" \
                "$zcsd_local_debugset." >&2
        fi
        (
            umask 077
            printf '%s:%s\n' "${ak:-$(ini_read "$storage" default zcsak)}" \
                "${sk:-$(ini_read "$storage" default zcssk)}" > "$keys"
        )
        if ! zcsd_local_launch "$zcsd" "$host" "$data/zcsd" "$keys"; then
            # Something else holds the port: any free one will do, debugset.ini says which.
            if ! zcsd_local_launch "$zcsd" "$address:0" "$data/zcsd" "$keys"; then
                echo "zcsd did not start:" >&2
                tail -n 5 "$data/zcsd/zcsd.log" >&2
                return 1
            fi
        fi
        host=$zcsd_local_served
        echo "Storage service: zcsd on $host (data in $data/zcsd, log in $data/zcsd/zcsd.log)."
    fi

    if [ "$host" != "$shipped_host" ]; then
        [ -f "$zcsd_local_debugset" ] || zcsd_local_created_debugset=1
        ini_write "$zcsd_local_debugset" default zcshostname "$host" || return 1
        printf '%s\n' "$host" > "$state"
        zcsd_local_written_host=$host
    elif [ -n "$ours" ]; then
        # A host written by a run that did not end cleanly.
        ini_write "$zcsd_local_debugset" default zcshostname ""
        rm -f "$state"
    fi
}

zcsd_local_stop() {
    if [ -n "$zcsd_local_pid" ]; then
        # zcsd may have ended already; under set -e a failed kill would end the clean-up here.
        kill "$zcsd_local_pid" 2>/dev/null || true
        wait "$zcsd_local_pid" 2>/dev/null || true
        zcsd_local_pid=""
    fi
    if [ -n "$zcsd_local_keys_folder" ]; then
        rm -rf "$zcsd_local_keys_folder"
        zcsd_local_keys_folder=""
    fi
    if [ -n "$zcsd_local_written_host" ] &&
        [ "$(ini_read "$zcsd_local_debugset" default zcshostname)" = "$zcsd_local_written_host" ]; then
        local state
        state="$(dirname "$zcsd_local_debugset")/zcsd/debugset.host"
        if [ "$zcsd_local_created_debugset" = 1 ] &&
            [ -z "$(ini_to_utf8 "$zcsd_local_debugset" | tr -d '\r' |
                    grep -vi '^[[:space:]]*\(\[default\]\|zcshostname[[:space:]]*=.*\)\?[[:space:]]*$')" ]; then
            rm -f "$zcsd_local_debugset"
        else
            ini_write "$zcsd_local_debugset" default zcshostname ""
        fi
        rm -f "$state"
        zcsd_local_written_host=""
    fi
}
