#!/bin/bash
# Mirroring speed of vreltssl against HTTrack: python3 generates sites of
# 1,000 and 10,000 pages (about 20 links and 3 requisites each, in several
# directories), nginx serves them on loopback, and each site is mirrored with
# `vreltssl -m -k -nv` and with HTTrack (one connection, no rate limit, links
# rewritten), alternating, then with HTTrack's default settings. Prints the
# median wall time, CPU seconds, peak RSS and pages per second of each, and
# vreltssl's share of time spent converting links (its -m -k run against a
# -m run without -k). Runs by hand; not a test.
#
#   bench/recursion_bench.sh [path/to/vreltssl] [runs] [sizes...]
#
# BENCH_CLIENTS chooses the clients (default: all four below). HTTrack with one
# connection is slow on loopback (about one request per second here), so a
# 10,000-page site takes hours with it.
# Needs nginx (nginx-light), python3, /usr/bin/time (package time) and, for its
# clients, httrack.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
vrelt=$(realpath "${1:-$here/../build/vreltssl}")
runs=${2:-3}
shift $(($# > 2 ? 2 : $#))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000)
read -r -a clients <<<"${BENCH_CLIENTS:-vreltssl httrack-1conn httrack-default vreltssl-no-k}"

require_tools /usr/sbin/nginx python3 /usr/bin/time
# HTTrack only when a client that runs it was chosen.
case " ${clients[*]} " in *" httrack-"*) require_tools httrack ;; esac
require_built "$vrelt"
make_work_dir vrelt-recursion-bench

# A site of N pages in 25 directories; each page has about 20 links to other
# pages (relative, some through ..), 3 requisites (a style sheet and two
# images of its directory) and some text.
generate() { # root pages
    python3 - "$1" "$2" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
random.seed(n)
dirs = 25
gif = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")
def where(i):
    return "d%02d" % (i % dirs), "p%05d.html" % i
for d in range(dirs):
    os.makedirs(os.path.join(root, "d%02d" % d), exist_ok=True)
    for k in range(4):
        with open(os.path.join(root, "d%02d" % d, "i%d.gif" % k), "wb") as f:
            f.write(gif + bytes(k))
    with open(os.path.join(root, "d%02d" % d, "s.css"), "w") as f:
        f.write("body { margin: %dpx }\n" % d)
text = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 20
for i in range(n):
    d, name = where(i)
    # The first link of each page leads on to the next, so every page is reached.
    targets = [(i + 1) % n] + [random.randrange(n) for _ in range(19)]
    links = []
    for t in targets:
        td, tn = where(t)
        links.append('<a href="%s">page %d</a>' % (tn if td == d else "../%s/%s" % (td, tn), t))
    imgs = random.sample(range(4), 2)
    page = ('<html><head><title>page %d</title><link rel="stylesheet" href="s.css"></head><body>\n'
            '<img src="i%d.gif"> <img src="i%d.gif">\n<p>%s</p>\n<ul>\n%s\n</ul></body></html>\n'
            % (i, imgs[0], imgs[1], text, "\n".join("<li>" + l for l in links)))
    with open(os.path.join(root, d, name), "w") as f:
        f.write(page)
with open(os.path.join(root, "index.html"), "w") as f:
    f.write('<html><body><a href="d00/p00000.html">start</a></body></html>\n')
PY
}

port=$(free_port)
{
    nginx_conf_head 256
    cat <<EOF
    types { text/html html; text/css css; image/gif gif; }
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$port;
        root $dir/www;
    }
}
EOF
} >"$dir/nginx.conf"
mkdir -p "$dir/www"
start_nginx "$port"

# Runs a command in a fresh directory under /usr/bin/time -v; prints
# "wall cpu rss_kib".
measure() { # name command...
    local out="$dir/out/$1"
    shift
    rm -rf "$dir/out" && mkdir -p "$out"
    (cd "$out" && /usr/bin/time -v -o "$dir/time.txt" "$@" </dev/null >"$dir/run.log" 2>&1) || true
    time_v_figures "$dir/time.txt"
}

median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

printf "%-8s %-22s %9s %9s %10s %10s\n" pages client "wall s" "cpu s" "rss MiB" "pages/s"
for n in "${sizes[@]}"; do
    rm -rf "$dir/www" && mkdir -p "$dir/www"
    generate "$dir/www" "$n"
    url="http://127.0.0.1:$port/index.html"
    declare -A walls=() cpus=() rsss=()
    vrelt_cmd=("$vrelt" -m -k -nv "$url")
    one_cmd=(httrack "$url" -O . -c1 -%c1000 -A1000000000 -K0 -q -%! -s0)
    default_cmd=(httrack "$url" -O . -q)
    nok_cmd=("$vrelt" -m -nv "$url")
    for r in $(seq "$runs"); do
        for client in "${clients[@]}"; do
            case $client in
                vreltssl) set -- $(measure "$client" "${vrelt_cmd[@]}") ;;
                httrack-1conn) set -- $(measure "$client" "${one_cmd[@]}") ;;
                httrack-default) set -- $(measure "$client" "${default_cmd[@]}") ;;
                vreltssl-no-k) set -- $(measure "$client" "${nok_cmd[@]}") ;;
            esac
            walls[$client]+="$1 "; cpus[$client]+="$2 "; rsss[$client]+="$3 "
        done
    done
    for client in "${clients[@]}"; do
        wall=$(median ${walls[$client]})
        cpu=$(median ${cpus[$client]})
        rss=$(median ${rsss[$client]})
        printf "%-8s %-22s %9.2f %9.2f %10.1f %10.0f\n" "$n" "$client" "$wall" "$cpu" \
            "$(python3 -c "print($rss / 1024)")" "$(python3 -c "print(($n + 1) / $wall)")"
    done
    if [ -n "${walls[vreltssl]:-}" ] && [ -n "${walls[vreltssl-no-k]:-}" ]; then
        k=$(median ${walls[vreltssl]})
        nok=$(median ${walls[vreltssl-no-k]})
        printf "%-8s conversion share of the -m -k run: %s\n" "$n" \
            "$(python3 -c "print('%.0f%%' % (max(0.0, $k - $nok) / $k * 100))")"
    fi
    unset walls cpus rsss
done
