#!/bin/bash
# Mirroring an FTP tree: vreltssl -m against lftp's mirror. vsftpd on
# loopback serves a generated tree of 2,000 files (mostly 1-100 KB, a few of
# 50 MiB) in 100 directories on 4 levels; both clients copy it into an empty
# directory, alternating, RUNS times each, then once more over their last
# copy with nothing changed (only listings should travel). Prints wall time,
# CPU seconds and peak RSS (/usr/bin/time -v) of every run. Runs by hand; it
# is not a test.
#
#   bench/ftp_bench.sh [path/to/vreltssl] [runs]
#
# Needs vsftpd (installed, or unpacked by ./dev into .deps/vsftpd), lftp,
# /usr/bin/time and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
vrelt=$(realpath "${1:-$here/../build/vreltssl}")
runs=${2:-3}
vsftpd=/usr/sbin/vsftpd
[ -x "$vsftpd" ] || vsftpd="$here/../.deps/vsftpd/usr/sbin/vsftpd"

for tool in "$vsftpd" lftp /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$vrelt" ] || { echo "not built: $vrelt" >&2; exit 1; }

dir=$(mktemp -d /tmp/vrelt-ftp-bench-XXXXXX)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

echo "making the tree..." >&2
python3 - "$dir/root" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(42)
dirs = [""]
# 100 directories on 4 levels: 4, 16, 40 and 40.
for level, count in enumerate([4, 16, 40, 40]):
    parents = [d for d in dirs if d.count("/") == level - 1 or (level == 0 and d == "")]
    for i in range(count):
        dirs.append(os.path.join(rng.choice(parents), "d%d_%d" % (level, i)).lstrip("/"))
for d in dirs:
    os.makedirs(os.path.join(root, d), exist_ok=True)
for i in range(2000):
    size = 50 * 1024 * 1024 if i % 500 == 7 else rng.randint(1024, 100 * 1024)
    with open(os.path.join(root, dirs[i % len(dirs)], "f%04d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
chmod -R a+rX "$dir/root"
mkdir -p "$dir/empty"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$dir/vsftpd.conf" <<EOF
listen=YES
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=NO
anon_root=$dir/root
no_anon_password=YES
anon_world_readable_only=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$((port + 1))
pasv_max_port=$((port + 200))
port_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
run_as_launching_user=YES
ftp_username=nobody
secure_chroot_dir=$dir/empty
tcp_wrappers=NO
use_localtime=NO
max_per_ip=0
max_clients=0
EOF
TZ=UTC "$vsftpd" "$dir/vsftpd.conf" &
server_pid=$!
sleep 0.5

# Runs a command under /usr/bin/time -v in directory $2; prints its figures.
measure() {
    local label=$1 out=$2
    shift 2
    mkdir -p "$out"
    (cd "$out" && TZ=UTC /usr/bin/time -v -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt") ||
        { echo "$label failed:" >&2; tail -5 "$dir/err.txt" >&2; }
    python3 - "$dir/time.txt" "$label" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
wall = t.split("Elapsed (wall clock) time (h:mm:ss or m:ss): ")[1].split()[0].split(":")
wall = sum(float(x) * 60 ** i for i, x in enumerate(reversed(wall)))
cpu = float(re.search(r"User time \(seconds\): (\S+)", t)[1]) + \
      float(re.search(r"System time \(seconds\): (\S+)", t)[1])
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t)[1])
print("%-22s wall %7.2f s   cpu %6.2f s   peak rss %7d KiB" % (sys.argv[2], wall, cpu, rss))
PY
}

# Both clients start from the login directory (the anonymous root): vsftpd
# run as the launching user does not chroot, so "/" would be the machine's root.
url=ftp://127.0.0.1:$port/
vrelt_run() { measure "$1" "$2" "$vrelt" -m -nv -nH --passive-ftp "$url"; }
lftp_run() {
    measure "$1" "$2" lftp -e "set ftp:passive-mode on; set net:max-retries 1; mirror --parallel=1 . .; quit" \
        "ftp://anonymous:x@127.0.0.1:$port"
}

for i in $(seq "$runs"); do
    rm -rf "$dir/vrelt" "$dir/lftp"
    vrelt_run "vreltssl run $i" "$dir/vrelt"
    lftp_run "lftp run $i" "$dir/lftp"
done
vrelt_run "vreltssl unchanged" "$dir/vrelt"
lftp_run "lftp unchanged" "$dir/lftp"
if diff -r --exclude=.listing "$dir/root" "$dir/vrelt" >/dev/null; then
    echo "vreltssl copy identical"
else
    echo "vreltssl copy DIFFERS"
fi
