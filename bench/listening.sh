# Sourced by the bench scripts that start a bridge on a port of the system's choosing
# (--port 0), its standard output to a file: bridge_port FILE PID prints the port on the
# bridge's address line, printed once it listens; fails if the bridge ends first, or has not
# listened within 30 s.
bridge_port() {
    tries=0
    until line=$(grep -m1 '^listening on http://127\.0\.0\.1:' "$1" 2>/dev/null); do
        if ! kill -0 "$2" 2>/dev/null || [ "$tries" -ge 600 ]; then
            echo "the bridge did not start listening" >&2
            return 1
        fi
        tries=$((tries + 1))
        sleep 0.05
    done
    echo "${line##*:}"
}
