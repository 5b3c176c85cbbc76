#!/usr/bin/env bash
# Closing never waits on the network (run under xvfb-run): with two pages left in the journal by a
# window that has ended and a storage service that takes connections but never answers, the
# program asked to quit ends within 3 s, keeps both pages in the journal for the next start, and
# has given up its single-instance lock, so a new start gets a window of its own at once.
# Usage: prompt_quit_test.sh PATH_TO_GLYPHOR
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../window/x_session.sh"

private_home "$1"
data=$XDG_DATA_HOME/Zenku/ZenkuPinyin
mkdir -p "$data/Glyphor"

# A service that accepts every connection and says nothing, ever.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
    with open(sys.argv[1], "a") as log: log.write("accepted\n")
' "$work/accepted" >"$work/port" &
pids+=("$!")
for _ in $(seq 1 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
done
port=$(cat "$work/port")
[ -n "$port" ] || give_up "the silent service starts"
printf '[default]\nzcshostname=127.0.0.1:%s\n' "$port" >"$data/debugset.ini"
journal=$data/Glyphor/PagesToDelete.txt
# Lines as an earlier version wrote them, without an owner: pages of a window that has ended.
printf 'Zenku_obj_20250101000000.html\nZenku_obj_20250101000001.html\n' >"$journal"
cp "$journal" "$work/journal.before"

start_glyphor
first=$glyphor_pid
waits() { # seconds, then a command retried every 0.1 s until it succeeds
    local tries=$(($1 * 10))
    shift
    for _ in $(seq 1 "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
check "the start tries to delete the journal's pages at the silent service" \
    waits 20 test -s "$work/accepted"

asked=$(date +%s%N)
check "the quit word is taken" timeout 10 "$glyphor" --quit
waits 10 bash -c "! kill -0 $first 2>/dev/null" || true
ended=$(date +%s%N)
elapsed_ms=$(((ended - asked) / 1000000))
echo "the process ended ${elapsed_ms} ms after the quit word"
check "the process ends within 3 s of the quit word" test "$elapsed_ms" -lt 3000
check "both pages stay in the journal for the next start" cmp -s "$journal" "$work/journal.before"

# The lock went with the window: a new start is the owner and says nothing of an unanswering one.
start_glyphor
check "a new start gets a window of its own" kill -0 "$glyphor_pid"
check "without being told the old one does not answer" \
    bash -c "! grep -q 'does not answer' '$work/glyphor.log'"
stop_glyphor

finish
