# What the helpers that start a server of their own share (sourced, not run):
#   stop_daemon STATE   ends the process whose id STATE/pid holds, if any:
#                       asked first, then made to, after 5 s.
#   daemon_command NAME COMMAND STATE
#                       "stop" ends it and exits; "start" returns; anything
#                       else is refused.

stop_daemon() {
    local state=$1
    [ -f "$state/pid" ] || return 0
    local pid
    pid=$(cat "$state/pid")
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
}

daemon_command() {
    local name=$1 command=$2 state=$3
    case "$command" in
    stop)
        stop_daemon "$state"
        exit 0
        ;;
    start) ;;
    *)
        echo "$name: start or stop" >&2
        exit 2
        ;;
    esac
}
