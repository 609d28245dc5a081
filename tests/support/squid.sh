#!/usr/bin/env bash
# Debian's squid as the proxy between the launcher and a server it cannot
# reach on its own: squid alone resolves HOST (to 127.0.0.1, from a hosts
# file of its own), so a request for HOST succeeds only through it.
#   squid.sh start STATE PORT LOGIN_PORT HOST
#       PORT lets everyone through; LOGIN_PORT asks for a login (407) first.
#       Returns once both ports listen; STATE/access.log logs each request.
#   squid.sh stop STATE
# STATE is made anew, open to the user squid drops to when started as root.
set -euo pipefail
command=$1
state=$2

source "$(dirname "${BASH_SOURCE[0]}")/daemon.sh"
daemon_command squid.sh "$command" "$state"

port=$3
login_port=$4
host=$5
stop_daemon "$state"
rm -rf "$state"
mkdir -p "$state"
chmod 0777 "$state"
echo "127.0.0.1 $host" >"$state/hosts"
# A login that the launcher is never given.
printf 'player:%s\n' "$(openssl passwd -apr1 not-given)" >"$state/passwd"
cat >"$state/squid.conf" <<CONF
http_port 127.0.0.1:$port
http_port 127.0.0.1:$login_port name=login
pid_filename $state/squid.pid
access_log stdio:$state/access.log
cache_log $state/cache.log
cache_store_log none
cache deny all
cache_mem 8 MB
hosts_file $state/hosts
auth_param basic program /usr/lib/squid/basic_ncsa_auth $state/passwd
auth_param basic children 1 startup=1 idle=1
acl login_port myportname login
acl logged_in proxy_auth REQUIRED
http_access allow login_port logged_in
http_access deny login_port
http_access allow all
coredump_dir $state
cache_effective_user proxy
pinger_enable off
netdb_filename none
logfile_rotate 0
shutdown_lifetime 0 seconds
CONF
chmod 0644 "$state"/*
setsid squid -N -f "$state/squid.conf" </dev/null >"$state/out.txt" 2>&1 &
echo $! >"$state/pid"
for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null &&
        (exec 3<>"/dev/tcp/127.0.0.1/$login_port") 2>/dev/null; then
        touch "$state/ready"
        exit 0
    fi
    if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
echo "squid.sh: squid did not start" >&2
cat "$state/out.txt" "$state/cache.log" >&2 2>/dev/null || true
exit 1
