#!/bin/bash
# Download throughput and CPU time of vreltssl against curl: nginx serves a
# 1 GiB file on loopback, both clients fetch it into a file, alternating, over
# http and https. Prints the median throughput and CPU seconds (user + system)
# of each client and their ratios. Runs by hand; it is not a test.
#
#   bench/http_bench.sh [path/to/vreltssl] [runs]
#
# Needs nginx (nginx-light), curl, openssl and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
vrelt=$(realpath "${1:-$here/../build/vreltssl}")
runs=${2:-5}
size_mib=${BENCH_SIZE_MIB:-1024}

for tool in /usr/sbin/nginx curl openssl python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$vrelt" ] || { echo "not built: $vrelt" >&2; exit 1; }

dir=$(mktemp -d /tmp/vrelt-bench-XXXXXX)
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/out"
echo "making a ${size_mib} MiB file..." >&2
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$dir/www/big.bin"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
http_port=$(free_port)
https_port=$(free_port)
user_line=
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat >"$dir/nginx.conf" <<EOF
$user_line
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    sendfile on;
    server {
        listen 127.0.0.1:$http_port;
        listen 127.0.0.1:$https_port ssl;
        ssl_certificate $dir/cert.pem;
        ssl_certificate_key $dir/key.pem;
        root $dir/www;
    }
}
EOF
/usr/sbin/nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $https_port))" 2>/dev/null && break
    sleep 0.05
done

# Runs one download; prints "wall user sys" in seconds.
measure() {
    python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
before = resource.getrusage(resource.RUSAGE_CHILDREN)
start = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
wall = time.monotonic() - start
after = resource.getrusage(resource.RUSAGE_CHILDREN)
if r.returncode != 0:
    sys.stderr.write(r.stderr.decode(errors="replace"))
    sys.exit(r.returncode)
print(f"{wall:.4f} {after.ru_utime - before.ru_utime:.4f} {after.ru_stime - before.ru_stime:.4f}")
PY
}

bytes=$(stat -c %s "$dir/www/big.bin")
declare -A results
for scheme in http https; do
    if [ "$scheme" = http ]; then port=$http_port; else port=$https_port; fi
    url="$scheme://127.0.0.1:$port/big.bin"
    for i in $(seq "$runs"); do
        for client in vreltssl curl; do
            rm -f "$dir/out/big.bin"
            if [ "$client" = vreltssl ]; then
                line=$(cd "$dir/out" && SSL_CERT_FILE=$dir/cert.pem HOME=$dir measure "$vrelt" -q "$url")
            else
                line=$(measure curl -s --cacert "$dir/cert.pem" -o "$dir/out/big.bin" "$url")
            fi
            cmp -s "$dir/www/big.bin" "$dir/out/big.bin" || { echo "$client: wrong bytes" >&2; exit 1; }
            results[$scheme,$client]+="$line"$'\n'
            echo "$scheme $client run $i: $line" >&2
        done
    done
done

report() {
    cat >"$dir/report.py" <<'PY'
import statistics, sys
bytes_ = int(sys.argv[1])
data = {}
for line in sys.stdin.read().splitlines():
    scheme, client, wall, user, sys_ = line.split()
    data.setdefault((scheme, client), []).append((float(wall), float(user) + float(sys_)))
print(f"{'scheme':6} {'client':9} {'MB/s (median)':>14} {'CPU s (median)':>15}")
med = {}
for (scheme, client), runs in sorted(data.items()):
    mbps = statistics.median(bytes_ / w / 1e6 for w, _ in runs)
    cpu = statistics.median(c for _, c in runs)
    med[(scheme, client)] = (mbps, cpu)
    print(f"{scheme:6} {client:9} {mbps:14.1f} {cpu:15.3f}")
for scheme in ("http", "https"):
    if (scheme, "vreltssl") in med and (scheme, "curl") in med:
        v, c = med[(scheme, "vreltssl")], med[(scheme, "curl")]
        print(f"{scheme}: throughput vreltssl/curl = {v[0] / c[0]:.3f}, CPU vreltssl/curl = {v[1] / c[1]:.3f}")
PY
    python3 "$dir/report.py" "$bytes"
}

{
    for key in "${!results[@]}"; do
        scheme=${key%,*}
        client=${key#*,}
        while read -r wall user sys; do
            [ -n "$wall" ] && echo "$scheme $client $wall $user $sys"
        done <<<"${results[$key]}"
    done
} | report
