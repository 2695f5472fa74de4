#!/bin/bash
# Download throughput, CPU time and peak memory of vreltssl against curl: nginx
# serves a 1 GiB file on loopback and both clients fetch it, alternating, over
# http and https, in two modes:
#   null  the body is thrown away (vreltssl -O /dev/null, curl -o /dev/null),
#         so only the clients' own network path is timed;
#   file  the body goes into a file, which is compared with the original.
# For each mode and scheme it prints the median wall time, throughput and CPU
# seconds (user + system) of each client and their ratios, then the peak
# resident set size of one download per client and scheme (/usr/bin/time -v).
# Runs by hand; it is not a test.
#
#   bench/http_bench.sh [path/to/vreltssl] [runs]
#
# Environment: BENCH_SIZE_MIB (1024), BENCH_MODES ("null file"),
# BENCH_SCHEMES ("http https"), BENCH_RSS (1: measure peak memory; 0: skip).
# Needs nginx (nginx-light), curl, openssl, python3 and /usr/bin/time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
vrelt=$(realpath "${1:-$here/../build/vreltssl}")
runs=${2:-7}
size_mib=${BENCH_SIZE_MIB:-1024}
modes=${BENCH_MODES:-null file}
schemes=${BENCH_SCHEMES:-http https}
measure_rss=${BENCH_RSS:-1}

require_tools /usr/sbin/nginx curl openssl python3 /usr/bin/time
require_built "$vrelt"
make_work_dir vrelt-bench

mkdir -p "$dir/www" "$dir/out"
echo "making a ${size_mib} MiB file..." >&2
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$dir/www/big.bin"
bytes=$(stat -c %s "$dir/www/big.bin")

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

http_port=$(free_port)
https_port=$(free_port)
{
    nginx_conf_head 64
    cat <<EOF
    server {
        listen 127.0.0.1:$http_port;
        listen 127.0.0.1:$https_port ssl;
        ssl_certificate $dir/cert.pem;
        ssl_certificate_key $dir/key.pem;
        root $dir/www;
    }
}
EOF
} >"$dir/nginx.conf"
start_nginx "$https_port"

url_of() { # scheme
    if [ "$1" = http ]; then echo "http://127.0.0.1:$http_port/big.bin"; else echo "https://127.0.0.1:$https_port/big.bin"; fi
}

# Sets cmd to the command line of one download: client mode url.
command_of() {
    local client=$1 mode=$2 url=$3 target=/dev/null
    [ "$mode" = file ] && target=$dir/out/big.bin
    if [ "$client" = vreltssl ]; then
        cmd=("$vrelt" -q -O "$target" "$url")
    else
        cmd=(curl -s --cacert "$dir/cert.pem" -o "$target" "$url")
    fi
}

# Runs one download (the command line as arguments); prints "wall user sys" in seconds.
measure() {
    SSL_CERT_FILE=$dir/cert.pem HOME=$dir timed_run "$@"
}

results=$dir/results.txt
: >"$results"
for mode in $modes; do
    for scheme in $schemes; do
        url=$(url_of "$scheme")
        for i in $(seq "$runs"); do
            # Alternate which client goes first, so that neither always runs on a warm cache.
            order="vreltssl curl"
            [ $((i % 2)) = 0 ] && order="curl vreltssl"
            for client in $order; do
                rm -f "$dir/out/big.bin"
                command_of "$client" "$mode" "$url"
                line=$(measure "${cmd[@]}")
                if [ "$mode" = file ]; then
                    cmp -s "$dir/www/big.bin" "$dir/out/big.bin" || { echo "$client: wrong bytes" >&2; exit 1; }
                fi
                echo "$mode $scheme $client $line" >>"$results"
                echo "$mode $scheme $client run $i: $line" >&2
            done
        done
    done
done
rm -f "$dir/out/big.bin"

cat >"$dir/report.py" <<'PY'
import statistics, sys
bytes_ = int(sys.argv[1])
data = {}
for line in open(sys.argv[2]).read().splitlines():
    mode, scheme, client, wall, user, sys_ = line.split()
    data.setdefault((mode, scheme, client), []).append((float(wall), float(user) + float(sys_)))
print(f"{'mode':5} {'scheme':6} {'client':9} {'runs':>4} {'wall s':>8} {'MB/s':>8} {'CPU s':>7}   (medians)")
med = {}
for (mode, scheme, client), runs in sorted(data.items()):
    wall = statistics.median(w for w, _ in runs)
    cpu = statistics.median(c for _, c in runs)
    med[(mode, scheme, client)] = (wall, cpu)
    print(f"{mode:5} {scheme:6} {client:9} {len(runs):4} {wall:8.3f} {bytes_ / wall / 1e6:8.1f} {cpu:7.3f}")
for mode, scheme in sorted({(m, s) for m, s, _ in med}):
    if (mode, scheme, "vreltssl") in med and (mode, scheme, "curl") in med:
        v, c = med[(mode, scheme, "vreltssl")], med[(mode, scheme, "curl")]
        print(f"{mode} {scheme}: throughput vreltssl/curl = {c[0] / v[0]:.3f}, "
              f"CPU vreltssl/curl = {v[1] / c[1]:.3f}")
PY
python3 "$dir/report.py" "$bytes" "$results"

[ "$measure_rss" = 1 ] || exit 0
echo "peak resident set size of one download to /dev/null (/usr/bin/time -v):"
for scheme in $schemes; do
    url=$(url_of "$scheme")
    for client in vreltssl curl; do
        command_of "$client" null "$url"
        SSL_CERT_FILE=$dir/cert.pem HOME=$dir /usr/bin/time -v -o "$dir/time.txt" "${cmd[@]}" \
            >/dev/null 2>&1
        kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
        printf '%-6s %-9s %8s KiB\n' "$scheme" "$client" "$kib"
    done
done
