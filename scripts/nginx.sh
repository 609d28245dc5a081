# Serving a folder with Debian's nginx on loopback, for scripts/demo and
# bench/run (sourced, not run).
#
#   start_nginx ROOT STATE_DIR PORT ACCESS_LOG [CERTIFICATE KEY [TLS_PORT]]
#       serves ROOT on 127.0.0.1:PORT (or on $NGINX_ADDRESS, another
#       loopback address) with a configuration of its own in
#       STATE_DIR, logging requests to ACCESS_LOG (a path, or "off"; the
#       combined format and then the connection's number). With a
#       certificate and its key it speaks TLS (and HTTP/2 to a client that
#       asks) on PORT, or, when TLS_PORT is given, on TLS_PORT beside plain
#       HTTP on PORT. Sets nginx_pid. Returns 1, with nothing left running,
#       when it did not start.
#   stop_nginx
#       ends the server that start_nginx started, if any.

nginx_pid=

start_nginx() {
    local root=$1 state=$2 port=$3 access=$4 certificate=${5:-} key=${6:-} tls_port=${7:-}
    local address=${NGINX_ADDRESS:-127.0.0.1}
    local listen="listen $address:$port;"
    if [ -n "$certificate" ]; then
        local tls="ssl http2; ssl_certificate $certificate; ssl_certificate_key $key;"
        if [ -n "$tls_port" ]; then
            listen="$listen listen $address:$tls_port $tls"
        else
            listen="listen $address:$port $tls"
        fi
    fi
    local logging="access_log off;"
    [ "$access" = off ] || logging="access_log $access withconnection;"
    mkdir -p "$state"
    {
        # Workers of a root master run as nobody, who cannot read a private
        # temporary folder.
        [ "$(id -u)" -eq 0 ] && echo "user root;"
        cat <<CONF
daemon off;
worker_processes auto;
pid $state/nginx.pid;
error_log $state/error.log;
events { worker_connections 1024; }
http {
    log_format withconnection '\$remote_addr - \$remote_user [\$time_local] "\$request" '
                              '\$status \$body_bytes_sent "\$http_referer" "\$http_user_agent" '
                              '\$bytes_sent \$connection';
    $logging
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $state/body;
    proxy_temp_path $state/proxy;
    fastcgi_temp_path $state/fastcgi;
    uwsgi_temp_path $state/uwsgi;
    scgi_temp_path $state/scgi;
    types { text/html html php; text/plain txt; }
    default_type application/octet-stream;
    server { $listen root $root; }
}
CONF
    } >"$state/nginx.conf"
    # Its own process, stopped by its id: daemon off.
    /usr/sbin/nginx -c "$state/nginx.conf" -p "$state" &
    nginx_pid=$!
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then
            return 0
        fi
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.05
    done
    stop_nginx
    return 1
}

stop_nginx() {
    if [ -n "$nginx_pid" ]; then
        kill -TERM "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=
    fi
}
