#!/bin/bash
# What vreltdot's dot display costs: nginx serves a 1 GiB file on loopback;
# vreltdot and vreltssl fetch it verbose with the log in a file, and vreltdot
# with -nv (no display), alternating. Prints the median throughput and CPU
# seconds (user + system) of each, then, from perf profiles of vreltdot at the
# default geometry and with a dot per byte, where the copy's CPU goes: drawing
# (building the dots and the log call) against the flushes (of the log after
# each chunk, of the file when its stream buffer fills). The ratio of vreltdot's
# throughput to vreltssl's is the figure to watch. Runs by hand; it is not a test.
#
#   bench/dot_bench.sh [build-dir] [runs]
#
# Needs nginx (nginx-light), perf (linux-perf) and python3. BENCH_SIZE_MIB sets
# the file size (1024), BENCH_PROFILE_MIB the size of the profiled downloads
# (256, at most the file size).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=$(realpath "${1:-$here/../build}")
runs=${2:-5}
size_mib=${BENCH_SIZE_MIB:-1024}
profile_mib=${BENCH_PROFILE_MIB:-256}
dot="$build/vreltdot"
ssl="$build/vreltssl"

require_tools /usr/sbin/nginx perf python3
require_built "$dot" "$ssl"
make_work_dir vrelt-dot-bench

mkdir -p "$dir/www" "$dir/out"
echo "making a ${size_mib} MiB file..." >&2
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$dir/www/big.bin"
head -c $((profile_mib * 1024 * 1024)) "$dir/www/big.bin" >"$dir/www/profile.bin"

port=$(free_port)
{
    nginx_conf_head 64
    cat <<EOF
    server {
        listen 127.0.0.1:$port;
        root $dir/www;
    }
}
EOF
} >"$dir/nginx.conf"
start_nginx "$port"
url="http://127.0.0.1:$port/big.bin"

# Runs one download in $dir/out; prints "wall user sys" in seconds.
measure() {
    (cd "$dir/out" && HOME=$dir timed_run "$@")
}

client_args() {
    case "$1" in
        vreltdot) echo "$dot -o $dir/out/log" ;;
        vreltssl) echo "$ssl -o $dir/out/log" ;;
        vreltdot-nv) echo "$dot -nv -o $dir/out/log" ;;
    esac
}

results=$dir/results.txt
: >"$results"
clients=(vreltdot vreltssl vreltdot-nv)
for i in $(seq "$runs"); do
    # Each client goes first in turn: the one after a download runs while the
    # system still writes that file back, which no client should always bear.
    shift_by=$(((i - 1) % 3))
    for client in "${clients[@]:shift_by}" "${clients[@]:0:shift_by}"; do
        rm -f "$dir/out/big.bin" "$dir/out/log"
        # shellcheck disable=SC2046
        line=$(measure $(client_args "$client") "$url")
        cmp -s "$dir/www/big.bin" "$dir/out/big.bin" || { echo "$client: wrong bytes" >&2; exit 1; }
        echo "$client $line" >>"$results"
        echo "$client run $i: $line" >&2
    done
done

python3 - "$(stat -c %s "$dir/www/big.bin")" "$results" <<'PY'
import statistics, sys
size = int(sys.argv[1])
data = {}
for line in open(sys.argv[2]):
    client, wall, user, sys_ = line.split()
    data.setdefault(client, []).append((float(wall), float(user) + float(sys_)))
print(f"{'client':12} {'MB/s (median)':>14} {'CPU s (median)':>15}")
rate = {}
for client in ("vreltdot", "vreltssl", "vreltdot-nv"):
    runs = data[client]
    rate[client] = statistics.median(size / w / 1e6 for w, _ in runs)
    print(f"{client:12} {rate[client]:14.1f} {statistics.median(c for _, c in runs):15.3f}")
print(f"throughput vreltdot/vreltssl = {rate['vreltdot'] / rate['vreltssl']:.3f}")
PY

# Where vreltdot's CPU goes, from a profile with call graphs. Each sample is
# put in one class by its stack: under a flush (of the file or of the log) in
# the copy; else under the display (building the dots and the log call, the
# log's own writes included); else elsewhere in the copy (reads, writes of the
# file); else outside the copy (start-up, SSL set-up, headers).
profile() { # label, extra arguments
    local label=$1
    shift
    rm -f "$dir/out/profile.bin" "$dir/out/log"
    (cd "$dir/out" && HOME=$dir perf record -q -o "$dir/perf.data" --call-graph dwarf,16384 -F 4000 \
        -- "$dot" -o "$dir/out/log" "$@" "http://127.0.0.1:$port/profile.bin" 2>/dev/null)
    cmp -s "$dir/www/profile.bin" "$dir/out/profile.bin" || { echo "$label: wrong bytes" >&2; exit 1; }
    perf script -i "$dir/perf.data" -F ip,sym 2>/dev/null >"$dir/stacks.txt"
    python3 - "$label" "$dir/stacks.txt" "$(stat -c %s "$dir/out/log")" <<'PY'
import sys
label, stacks, log_size = sys.argv[1], sys.argv[2], int(sys.argv[3])
counts = {"flush": 0, "drawing": 0, "copy": 0, "outside": 0, "log_writes": 0}
def classify(frames):
    if not frames:
        return
    if not any("body_to_file" in f for f in frames):
        counts["outside"] += 1
    elif any("fflush" in f or "log_flush" in f for f in frames):
        counts["flush"] += 1
    elif any("dot_progress_show" in f for f in frames):
        counts["drawing"] += 1
        # The log's bytes reaching its file: write calls under the log call.
        if any("libc_write" in f or "ksys_write" in f for f in frames):
            counts["log_writes"] += 1
    else:
        counts["copy"] += 1
frames = []
for line in open(stacks):
    parts = line.split()
    if not parts:
        classify(frames)
        frames = []
    elif len(parts) >= 2:
        frames.append(parts[1])
classify(frames)
copy_total = counts["flush"] + counts["drawing"] + counts["copy"]
if copy_total == 0:
    print(f"{label}: no samples in the copy")
    sys.exit(0)
pct = lambda n: 100.0 * n / copy_total
print(f"{label}: log {log_size / 2**20:.1f} MiB; of the copy's CPU: drawing {pct(counts['drawing']):.1f}%"
      f" (of it the log's writes to its file {pct(counts['log_writes']):.1f}%),"
      f" flushes of file and log {pct(counts['flush']):.1f}%, the rest of the copy {pct(counts['copy']):.1f}%"
      f" (drawing / rest = {counts['drawing'] / max(counts['copy'], 1):.2f});"
      f" {counts['outside']} samples outside the copy, {copy_total} in it")
PY
}
echo "profiling ${profile_mib} MiB downloads..." >&2
profile "defaults"
profile "dotbytes 1" -e dotbytes=1
