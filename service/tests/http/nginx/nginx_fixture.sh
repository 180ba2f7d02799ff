#!/usr/bin/env bash
# Starts or stops a private nginx for the client's peer tests: its own configuration,
# logs, pid file and temp folders under DIR, listening on a free port of 127.0.0.1 that
# it writes to DIR/port. The system's nginx configuration and port 80 are not touched.
#
# usage: nginx_fixture.sh start DIR [NGINX]   |   nginx_fixture.sh stop DIR
set -euo pipefail
action=$1
dir=$2
nginx=${3:-nginx}

stop() {
  if [ -f "$dir/nginx.pid" ]; then
    local pid
    pid=$(cat "$dir/nginx.pid")
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$dir/nginx.pid"
  fi
}

case "$action" in
  stop)
    stop
    ;;
  start)
    stop
    rm -rf "$dir"
    mkdir -p "$dir/temp"
    for attempt in $(seq 20); do
      port=$((20000 + RANDOM % 40000))
      # $request is the request line exactly as it arrived, so the tests can check the
      # target byte for byte; $connection and $connection_requests show how the client
      # used its connections.
      cat > "$dir/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 64; }
http {
  log_format raw '\$connection \$connection_requests \$status "\$request" "\$http_host" "\$http_accept" "\$http_user_agent" "\$http_authorization"';
  access_log $dir/access.log raw;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$port;
    location = /ip/auto.php {
      default_type text/plain;
      return 200 "recorded\n";
    }
    location / {
      return 404;
    }
  }
}
CONF
      if "$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" 2>>"$dir/start.log"; then
        echo "$port" > "$dir/port"
        exit 0
      fi
    done
    echo "nginx did not start; see $dir/start.log" >&2
    cat "$dir/start.log" >&2
    exit 1
    ;;
  *)
    echo "usage: $0 start DIR [NGINX] | stop DIR" >&2
    exit 2
    ;;
esac
