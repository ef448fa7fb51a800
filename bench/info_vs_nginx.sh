#!/usr/bin/env bash
# Requests per second on GET /api/info with 8 keep-alive connections, beside nginx serving
# a static 19-byte file on loopback, in the same run (figures, not assertions).
# Usage: bench/info_vs_nginx.sh BRIDGE_BINARY [SECONDS]
set -euo pipefail
bridge=$1 seconds=${2:-10}
work=$(mktemp -d)
trap 'kill $bridge_pid 2>/dev/null || true; nginx -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

bridge_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

"$bridge" --port "$bridge_port" >/dev/null 2>"$work/bridge.log" &
bridge_pid=$!

mkdir -p "$work/html" "$work/logs"
printf '{"version":"1.5.0"}' > "$work/html/info"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server { listen 127.0.0.1:$nginx_port; root $work/html; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
sleep 1

echo "== korvel-bridge GET /api/info"
wrk -t2 -c8 -d"${seconds}s" -H "Host: localhost" "http://127.0.0.1:$bridge_port/api/info" | grep -E "Requests/sec|Latency"
echo "== nginx static 19-byte file"
wrk -t2 -c8 -d"${seconds}s" "http://127.0.0.1:$nginx_port/info" | grep -E "Requests/sec|Latency"
