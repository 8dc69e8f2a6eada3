# shellcheck shell=bash
# Sourced by the scripts that serve files from a loopback nginx of their own (the demo, the package
# install test, bench/install): one configuration for all of them.
#
#   write_nginx_conf DIR ACCESS_LOG <<SERVERS
#     server { listen 127.0.0.1:PORT; root ...; }
#   SERVERS
#
# writes DIR/nginx.conf (foreground, one worker, its pid, logs and temporary files inside DIR) with
# the server blocks read from standard input. Start it with
#   nginx -p DIR -c DIR/nginx.conf -e DIR/error.log
write_nginx_conf() {
  local dir=$1 access=$2 user_line=
  # As root, nginx would otherwise switch to nobody, who may not read the served folders.
  [ "$(id -u)" = 0 ] && user_line="user root;"
  mkdir -p "$dir/tmp"
  {
    cat <<CONF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  types { }
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/client;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  access_log $access;
CONF
    cat
    echo "}"
  } >"$dir/nginx.conf"
}
