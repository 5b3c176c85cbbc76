#!/usr/bin/env bash
# The shared cluster of the tests labelled ceph, for CTest's fixture (tests/s3/CMakeLists.txt):
#   cluster_fixture.sh start|stop SOURCE_DIR BASE
# start first ends a cluster that an interrupted run left in BASE. Without root: skipped (77).
set -euo pipefail
command=$1
cluster="$2/scripts/ceph_cluster.sh"
base=$3

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the Ceph daemons need root"
    exit 77
fi
case "$command" in
    start)
        "$cluster" stop "$base"
        "$cluster" start "$base"
        ;;
    stop) "$cluster" stop "$base" ;;
    *) echo "usage: $0 start|stop SOURCE_DIR BASE" >&2; exit 2 ;;
esac
