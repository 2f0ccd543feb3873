# Rows of the image-library and URL sources (sourced by bench/run.sh, which
# sets qzdd, dir, data and mb). A row whose peer tool is missing is skipped.

# An E01 made by ewfacquire from the data, read whole: qzdd through libewf
# against ewfexport of the same image to raw.
if command -v ewfacquire >/dev/null && command -v ewfexport >/dev/null; then
  ewfacquire -u -q -c deflate:fast -S 2TiB -t "$dir/ewf" "$data" >/dev/null 2>&1
  row "read E01 (${mb} MiB, libewf)" 1.0 \
    "$qzdd if=$dir/ewf.E01 of=/dev/null bs=4M" \
    "ewfexport -u -q -f raw -t - $dir/ewf.E01"
  rm -f "$dir"/ewf.E*
fi

# The data served by nginx on loopback, read with bs=4M against curl.
if command -v nginx >/dev/null && command -v curl >/dev/null; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$dir/nginx"
  cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $dir/nginx/error.log;
pid $dir/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/cb; proxy_temp_path $dir/nginx/pt;
  fastcgi_temp_path $dir/nginx/ft; uwsgi_temp_path $dir/nginx/ut; scgi_temp_path $dir/nginx/st;
  server { listen 127.0.0.1:$port; root $(dirname "$data"); sendfile on; }
}
CONF
  chmod 755 "$dir"
  nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  url="http://127.0.0.1:$port/$(basename "$data")"
  row "read HTTP (${mb} MiB, nginx, bs=4M)" 1.5 \
    "$qzdd if=$url of=/dev/null bs=4M" \
    "curl -s -o /dev/null $url"
  kill "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
fi
