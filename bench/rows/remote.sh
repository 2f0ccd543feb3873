# Remote file service rows: qzdd against a qzsd server on loopback, the
# peers being the same bytes through netcat and the same jobs on local
# files. Sourced by bench/run.sh ($qzdd, $data, $dir set); qzsd is taken
# from qzdd's folder. REMOTE_MB sizes the copied file (default BENCH_MB,
# itself 1024 by default).
qzsd=$(dirname "$qzdd")/qzsd
if [ ! -x "$qzsd" ] || ! command -v nc >/dev/null || ! command -v openssl >/dev/null; then
  printf '%-34s %s\n' "remote rows" "skipped: needs qzsd next to qzdd, nc (netcat-openbsd) and openssl"
else
  remote_mb=${REMOTE_MB:-${BENCH_MB:-1024}}
  rdir=$dir/remote
  mkdir -p "$rdir/root"
  src=$rdir/src.bin
  head -c "$((remote_mb * 1048576))" "$data" >"$src"
  if [ "$(stat -c %s "$src")" -lt "$((remote_mb * 1048576))" ]; then
    head -c "$((remote_mb * 1048576))" /dev/urandom >"$src"
  fi
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$rdir/key.pem" -out "$rdir/cert.pem" >/dev/null 2>&1
  export QZ_CA_FILE=$rdir/cert.pem

  # Starts qzsd with the given extra arguments; prints "PID PORT".
  _start_qzsd() {
    local err=$rdir/qzsd.$RANDOM.err i
    "$qzsd" --root "$rdir/root" --listen 127.0.0.1:0 --level error "$@" 2>"$err" &
    local pid=$!
    for ((i = 0; i < 100; i++)); do
      grep -q 'listening on' "$err" 2>/dev/null && break
      sleep 0.05
    done
    echo "$pid $(grep -o 'listening on .*' "$err" | sed 's/.*://')"
  }
  read -r plain_pid plain_port < <(_start_qzsd)
  read -r tls_pid tls_port < <(_start_qzsd --tls-cert "$rdir/cert.pem" --tls-key "$rdir/key.pem")

  # The netcat peer: a listener writing to a file, and cat into nc -q0. The
  # sender starts once the listener's port is in LISTEN state.
  _nc_copy() {
    local in=$1 out=$2 port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    nc -l 127.0.0.1 "$port" >"$out" &
    local l=$! hex
    hex=$(printf ':%04X 00000000:0000 0A' "$port")
    until grep -q "$hex" /proc/net/tcp; do sleep 0.005; done
    cat "$in" | nc -q0 127.0.0.1 "$port" && wait "$l"
  }
  # Runs `count` commands of the form "$@ INDEX" at once; fails when one does.
  _parallel() {
    local count=$1 i pids=() rc=0
    shift
    for ((i = 0; i < count; i++)); do "$@" "$i" & pids+=($!); done
    for p in "${pids[@]}"; do wait "$p" || rc=1; done
    return $rc
  }
  _remote_one() { "$qzdd" if="$rdir/one.bin" of="qzp://127.0.0.1:$plain_port/c$1.bin" bs=1M status=none; }
  _local_one() { "$qzdd" if="$rdir/one.bin" of="$rdir/l$1.bin" bs=1M status=none; }
  export -f _nc_copy _parallel _remote_one _local_one
  export qzdd rdir plain_port

  row "copy ${remote_mb}M to qzp:// vs nc" 1.5 \
    "$qzdd if=$src of=qzp://127.0.0.1:$plain_port/copy.bin bs=2M status=none" \
    "_nc_copy $src $rdir/nc.out"
  row "copy ${remote_mb}M to qzps:// vs nc" 2.0 \
    "$qzdd if=$src of=qzps://127.0.0.1:$tls_port/copy.bin bs=2M status=none" \
    "_nc_copy $src $rdir/nc.out"
  # The hash of a remote file runs on the server: no data cross the wire.
  row "hash sha256 qzp:// vs local" 1.1 \
    "$qzdd hash_mode=sha256 if=qzp://127.0.0.1:$plain_port/copy.bin" \
    "$qzdd hash_mode=sha256 if=$rdir/root/copy.bin"
  head -c 1048576 "$src" >"$rdir/one.bin"
  row "100 x 1M to one qzsd vs local" 2.0 \
    "_parallel 100 _remote_one" \
    "_parallel 100 _local_one"

  kill "$plain_pid" "$tls_pid" 2>/dev/null
  wait "$plain_pid" "$tls_pid" 2>/dev/null || true
  unset QZ_CA_FILE
  rm -rf "$rdir"
fi
