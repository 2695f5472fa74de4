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
# A third mode times what a process costs per download rather than per byte:
#   small one process per download of a 3-byte file, many times, vreltssl and
#         curl over http and https, and vrelt (the same program without SSL,
#         the floor) over http; both SSL clients trust the system's whole CA
#         bundle plus the test certificate, as a user's would. It prints the
#         median time per download (wall and CPU) of each and the ratios to
#         curl's.
# Runs by hand; it is not a test.
#
#   bench/http_bench.sh [path/to/vreltssl] [runs]
#
# Environment: BENCH_SIZE_MIB (1024), BENCH_MODES ("null file small"),
# BENCH_SCHEMES ("http https"), BENCH_RSS (1: measure peak memory; 0: skip),
# BENCH_SMALL_RUNS (downloads per client and scheme in the small mode, 300).
# vrelt is taken from beside vreltssl. Needs nginx (nginx-light), curl,
# openssl, python3, /usr/bin/time and the system's CA bundle
# (ca-certificates, /etc/ssl/certs/ca-certificates.crt).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
vrelt=$(realpath "${1:-$here/../build/vreltssl}")
vrelt_plain=$(dirname "$vrelt")/vrelt
runs=${2:-7}
size_mib=${BENCH_SIZE_MIB:-1024}
modes=${BENCH_MODES:-null file small}
small_runs=${BENCH_SMALL_RUNS:-300}
system_bundle=/etc/ssl/certs/ca-certificates.crt
schemes=${BENCH_SCHEMES:-http https}
measure_rss=${BENCH_RSS:-1}

require_tools /usr/sbin/nginx curl openssl python3 /usr/bin/time
require_built "$vrelt"
case " $modes " in *" small "*)
    require_built "$vrelt_plain"
    [ -r "$system_bundle" ] || { echo "missing: $system_bundle (ca-certificates)" >&2; exit 1; } ;;
esac
make_work_dir vrelt-bench

# The modes that time the body need the big file; the small mode does not.
big_modes=
for mode in $modes; do
    [ "$mode" = small ] || big_modes="$big_modes $mode"
done

mkdir -p "$dir/www" "$dir/out"
printf 'abc' >"$dir/www/small.txt"
if [ -n "$big_modes" ]; then
    echo "making a ${size_mib} MiB file..." >&2
    head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$dir/www/big.bin"
fi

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

url_of() { # scheme [file]
    local file=${2:-big.bin}
    if [ "$1" = http ]; then echo "http://127.0.0.1:$http_port/$file"; else echo "https://127.0.0.1:$https_port/$file"; fi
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

# The small mode: every download is its own process, so what is timed is the
# start-up, the connection (with its handshake) and the exit. One Python
# process runs them all, alternating the clients within each round so that
# none always runs first; every download's file is checked.
small_downloads() {
    cat "$system_bundle" "$dir/cert.pem" >"$dir/bundle.pem"
    local spec=$dir/small.txt
    : >"$spec"
    for scheme in $schemes; do
        local url out=$dir/out/small.txt
        url=$(url_of "$scheme" small.txt)
        printf '%s\t%s\t%s\n' "$scheme" vreltssl "$vrelt -q -O $out $url" >>"$spec"
        printf '%s\t%s\t%s\n' "$scheme" curl "curl -s --cacert $dir/bundle.pem -o $out $url" >>"$spec"
        if [ "$scheme" = http ]; then
            printf '%s\t%s\t%s\n' "$scheme" vrelt "$vrelt_plain -q -O $out $url" >>"$spec"
        fi
    done
    echo "small mode: $small_runs downloads of 3 bytes per client and scheme..." >&2
    SSL_CERT_FILE=$dir/bundle.pem HOME=$dir python3 - "$spec" "$small_runs" "$dir/out/small.txt" <<'PY'
import os, shutil, statistics, sys, time
spec, runs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = [line.rstrip("\n").split("\t") for line in open(spec) if line.strip()]
times = {}
for i in range(runs):
    order = rows if i % 2 == 0 else rows[::-1]
    for scheme, client, command in order:
        if os.path.exists(out):
            os.remove(out)
        argv = command.split()
        start = time.monotonic()
        pid = os.posix_spawn(shutil.which(argv[0]), argv, os.environ)
        _, status, usage = os.wait4(pid, 0)
        wall = time.monotonic() - start
        if status != 0 or open(out, "rb").read() != b"abc":
            sys.exit(f"{client} {scheme}: failed (status {status}) or wrong bytes")
        times.setdefault((scheme, client), []).append((wall, usage.ru_utime + usage.ru_stime))
print(f"{'scheme':6} {'client':9} {'runs':>5} {'wall ms':>8} {'CPU ms':>7}   (medians per download)")
med = {}
for (scheme, client), t in times.items():
    med[(scheme, client)] = (statistics.median(w for w, _ in t) * 1e3,
                             statistics.median(c for _, c in t) * 1e3)
    print(f"{scheme:6} {client:9} {len(t):5} {med[(scheme, client)][0]:8.2f} {med[(scheme, client)][1]:7.2f}")
for (scheme, client), (wall, cpu) in med.items():
    if client != "curl" and (scheme, "curl") in med:
        c = med[(scheme, "curl")]
        print(f"small {scheme}: {client}/curl wall = {wall / c[0]:.3f}, CPU = {cpu / c[1]:.3f}")
PY
}

results=$dir/results.txt
: >"$results"
for mode in $big_modes; do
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
[ -n "$big_modes" ] && python3 "$dir/report.py" "$(stat -c %s "$dir/www/big.bin")" "$results"
case " $modes " in *" small "*) small_downloads ;; esac

[ "$measure_rss" = 1 ] && [ -n "$big_modes" ] || exit 0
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
