#!/usr/bin/env bash
# Requests per second on GET /api/info with 8 keep-alive connections (wrk -c8) at the
# bridge's default log level, beside nginx serving a static 19-byte file on loopback with
# its access log on (one line per request, as the bridge logs) and off, in one run.
# Figures, not assertions. A second bridge binary (an older build) is measured as well.
# Usage: bench/info_vs_nginx.sh BRIDGE_BINARY [OTHER_BRIDGE_BINARY] [SECONDS]
set -euo pipefail
bridge=$1 other=${2:-} seconds=${3:-10}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; nginx -p "$work" -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT

source "$(dirname "$0")/listening.sh"
wait_listening() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.05; done
  echo "nothing listens on port $1" >&2; exit 1
}
start_bridge() {  # binary, name: prints the port
  env -u KORVEL_LOG "$1" --port 0 >"$work/$2.out" 2>"$work/$2.log" &
  pids+=("$!")
  bridge_port "$work/$2.out" "$!"
}
rate() {  # url, host header: requests per second
  wrk -t2 -c8 -d"${seconds}s" -H "Host: ${2:-localhost}" "$1" | awk '/Requests\/sec/ {print $2}'
}

# Both bridges are started here, not in a subshell, which could not add them to pids.
start_bridge "$bridge" bridge >"$work/bridge.port"
[[ -z "$other" ]] || start_bridge "$other" other >"$work/other.port"
bridge_port=$(<"$work/bridge.port")
[[ -z "$other" ]] || other_port=$(<"$work/other.port")

# nginx takes the ports it is given: two are held, bound, until it listens on them beside
# these sockets (both allow the address's reuse), so that no other program is given them.
coproc holder { /usr/bin/python3 -c '
import socket, sys
held = [socket.socket() for _ in range(2)]
for s in held:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held), flush=True)
sys.stdin.read()'; }
read -r logged_port quiet_port <&"${holder[0]}"
mkdir -p "$work/html" "$work/logs"
printf '{"version":"1.5.0"}' > "$work/html/info"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  default_type application/json;
  server { listen 127.0.0.1:$logged_port; root $work/html; access_log $work/logs/access.log; }
  server { listen 127.0.0.1:$quiet_port; root $work/html; access_log off; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
wait_listening "$logged_port"
wait_listening "$quiet_port"
exec {holder[1]}>&-

declare -A rates
rates[bridge]=$(rate "http://127.0.0.1:$bridge_port/api/info")
[[ -z "$other" ]] || rates[other]=$(rate "http://127.0.0.1:$other_port/api/info")
rates[nginx_log]=$(rate "http://127.0.0.1:$logged_port/info")
rates[nginx_quiet]=$(rate "http://127.0.0.1:$quiet_port/info")

row() {  # label, rate
  awk -v label="$1" -v r="$2" -v on="${rates[nginx_log]}" -v off="${rates[nginx_quiet]}" \
    'BEGIN { printf "%-40s %10.0f req/s  %5.2fx nginx+log  %5.2fx nginx-log\n", label, r, r / on, r / off }'
}
echo "GET /api/info, wrk -t2 -c8 -d${seconds}s, default log level (records to a file)"
row "korvel-bridge $bridge" "${rates[bridge]}"
[[ -z "$other" ]] || row "korvel-bridge $other" "${rates[other]}"
row "nginx, access log on" "${rates[nginx_log]}"
row "nginx, access log off" "${rates[nginx_quiet]}"
echo "bridge log lines: $(wc -l < "$work/bridge.log"); nginx access log lines: $(wc -l < "$work/logs/access.log")"
