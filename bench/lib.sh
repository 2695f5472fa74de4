# shellcheck shell=bash
# Shell pieces the benchmark scripts share; sourced, never run. The scripts
# keep their work files in $dir and their server's process id in $server_pid.

# Prints a TCP port on 127.0.0.1 that is free now.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Exits with "missing: TOOL" for the first of the given commands not found.
require_tools() { # tool...
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
    done
}

# Exits with "not built: PATH" for the first of the given programs not executable.
require_built() { # path...
    local p
    for p in "$@"; do
        [ -x "$p" ] || { echo "not built: $p" >&2; exit 1; }
    done
}

# Stops the server, if one was started, and removes the work directory.
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}

# Makes the work directory $dir (/tmp/NAME-XXXXXX), removed with the server on exit.
make_work_dir() { # name
    dir=$(mktemp -d "/tmp/$1-XXXXXX")
    server_pid=
    trap cleanup EXIT
}

# Prints the head of an nginx configuration kept in $dir, open inside its http
# block: one worker in the foreground (as root when run as root), no access log.
nginx_conf_head() { # worker_connections
    local user_line=
    [ "$(id -u)" = 0 ] && user_line="user root root;"
    cat <<EOF
$user_line
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $1; }
http {
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    sendfile on;
EOF
}

# Waits up to five seconds for something to listen on 127.0.0.1:PORT.
wait_for_port() { # port
    local _
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $1))" 2>/dev/null && return
        sleep 0.05
    done
}

# Starts nginx on $dir/nginx.conf as $server_pid and waits until PORT listens.
start_nginx() { # port
    /usr/sbin/nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
    server_pid=$!
    wait_for_port "$1"
}

# Runs a command, output discarded; prints "wall user sys" in seconds, or its
# error output and fails with its status when it fails.
timed_run() { # command...
    python3 - "$@" <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
err = p.stderr.read()
_, status, usage = os.wait4(p.pid, 0)
wall = time.monotonic() - start
if status != 0:
    sys.stderr.write(err.decode(errors="replace"))
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code > 0 else 1)
print(f"{wall:.4f} {usage.ru_utime:.4f} {usage.ru_stime:.4f}")
PY
}

# Prints "wall cpu rss_kib" (seconds, user + system seconds, peak KiB) from
# the report of /usr/bin/time -v in FILE.
time_v_figures() { # file
    python3 - "$1" <<'PY'
import sys
v = {}
for line in open(sys.argv[1]):
    k, _, val = line.strip().rpartition(": ")
    v[k] = val
w = v["Elapsed (wall clock) time (h:mm:ss or m:ss)"].split(":")
wall = sum(float(x) * 60 ** i for i, x in enumerate(reversed(w)))
cpu = float(v["User time (seconds)"]) + float(v["System time (seconds)"])
print("%.3f %.3f %s" % (wall, cpu, v["Maximum resident set size (kbytes)"]))
PY
}
