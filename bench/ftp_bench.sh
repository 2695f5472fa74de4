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
# BENCH_FILES sets the number of files (2000); the 8th and every 500th after
# it are the 50 MiB ones.
# Needs vsftpd (installed, or unpacked by ./dev into .deps/vsftpd), lftp,
# /usr/bin/time and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
vrelt=$(realpath "${1:-$here/../build/vreltssl}")
runs=${2:-3}
files=${BENCH_FILES:-2000}
vsftpd=/usr/sbin/vsftpd
[ -x "$vsftpd" ] || vsftpd="$here/../.deps/vsftpd/usr/sbin/vsftpd"

require_tools "$vsftpd" lftp /usr/bin/time python3
require_built "$vrelt"
make_work_dir vrelt-ftp-bench

echo "making the tree..." >&2
python3 - "$dir/root" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
dirs = [""]
# 100 directories on 4 levels: 4, 16, 40 and 40.
for level, count in enumerate([4, 16, 40, 40]):
    parents = [d for d in dirs if d.count("/") == level - 1 or (level == 0 and d == "")]
    for i in range(count):
        dirs.append(os.path.join(rng.choice(parents), "d%d_%d" % (level, i)).lstrip("/"))
for d in dirs:
    os.makedirs(os.path.join(root, d), exist_ok=True)
for i in range(files):
    size = 50 * 1024 * 1024 if i % 500 == 7 else rng.randint(1024, 100 * 1024)
    with open(os.path.join(root, dirs[i % len(dirs)], "f%04d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
chmod -R a+rX "$dir/root"
mkdir -p "$dir/empty"

port=$(free_port)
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
    local figures wall cpu rss
    figures=$(time_v_figures "$dir/time.txt")
    read -r wall cpu rss <<<"$figures"
    printf "%-22s wall %7.2f s   cpu %6.2f s   peak rss %7d KiB\n" "$label" "$wall" "$cpu" "$rss"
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
