#!/usr/bin/env bash
# Debian's varnish as the cache a publisher puts in front of the origin: it
# keeps every file an hour and the list not at all, as the README tells a
# publisher to set it up.
#   varnish.sh start STATE PORT ORIGIN_PORT
#       listens on 127.0.0.1:PORT for the origin on 127.0.0.1:ORIGIN_PORT;
#       returns once it listens.
#   varnish.sh stop STATE
set -euo pipefail
command=$1
state=$2

source "$(dirname "${BASH_SOURCE[0]}")/daemon.sh"
daemon_command varnish.sh "$command" "$state"

port=$3
origin_port=$4
stop_daemon "$state"
rm -rf "$state"
mkdir -p "$state"
cat >"$state/cache.vcl" <<VCL
vcl 4.1;
backend origin { .host = "127.0.0.1"; .port = "$origin_port"; }
sub vcl_backend_response {
    if (bereq.url ~ "/List\\.txt(\\.sig)?(\\?.*)?\$") {
        set beresp.ttl = 0s;
        set beresp.uncacheable = true;
    } else {
        set beresp.ttl = 1h;
    }
}
VCL
# In the foreground, as its own session, without a jail: the tests run it
# as whoever runs them.
setsid varnishd -F -j none -n "$state/work" -a "127.0.0.1:$port" -f "$state/cache.vcl" \
    -s malloc,64m -T none </dev/null >"$state/out.txt" 2>&1 &
echo $! >"$state/pid"
for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        exit 0
    fi
    kill -0 "$(cat "$state/pid")" 2>/dev/null || break
    sleep 0.05
done
cat "$state/out.txt" >&2
stop_daemon "$state"
exit 1
