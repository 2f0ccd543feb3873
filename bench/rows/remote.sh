# Remote file service rows: qzdd against a qzsd server on loopback, the
# peers being the same bytes through netcat, the same copy over plain TCP
# for the TLS rows, and the same jobs on local files. Sourced by
# bench/run.sh ($qzdd, $data, $dir set); qzsd is taken from qzdd's folder.
# REMOTE_MB sizes the copied file (default BENCH_MB, itself 1024 by
# default).
#
# Only the transfer is timed: each row starts its own qzsd (plain, TLS or
# both) before its first run and stops it after its last, and every run's
# set-up (a netcat listener on a free port, removing the previous run's
# target) happens before the clock starts.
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
  # The file the read rows fetch, on the server's side.
  cp "$src" "$rdir/root/src.bin"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$rdir/key.pem" -out "$rdir/cert.pem" >/dev/null 2>&1
  export QZ_CA_FILE=$rdir/cert.pem

  _free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
  # Waits until something listens on 127.0.0.1:$1.
  _wait_listen() {
    local hex
    hex=$(printf ':%04X 00000000:0000 0A' "$1")
    until grep -q "$hex" /proc/net/tcp; do sleep 0.005; done
  }
  # Starts qzsd with the given extra arguments; sets qzsd_pid and qzsd_port.
  _qzsd_start() {
    local err=$rdir/qzsd.$RANDOM.err i
    "$qzsd" --root "$rdir/root" --listen 127.0.0.1:0 --level error "$@" 2>"$err" >/dev/null </dev/null &
    qzsd_pid=$!
    for ((i = 0; i < 200; i++)); do
      grep -q 'listening on' "$err" 2>/dev/null && break
      sleep 0.05
    done
    qzsd_port=$(grep -o 'listening on .*' "$err" | sed 's/.*://')
  }
  # Starts the servers a row needs: plain_port and tls_port.
  _servers_up() {
    _qzsd_start
    plain_pid=$qzsd_pid plain_port=$qzsd_port
    _qzsd_start --tls-cert "$rdir/cert.pem" --tls-key "$rdir/key.pem"
    tls_pid=$qzsd_pid tls_port=$qzsd_port
    export plain_port tls_port
  }
  _servers_down() {
    kill "$plain_pid" "$tls_pid" 2>/dev/null
    wait "$plain_pid" "$tls_pid" 2>/dev/null || true
  }

  # The netcat peer, set up untimed: a listener on a free port ($nc_port,
  # exported for the timed command) that writes what it receives to $rdir/nc.out and then
  # writes a line into the FIFO $rdir/nc.done, which the timed sender reads
  # to know the listener has all the bytes.
  _nc_listen_to_file() {
    _nc_reap
    nc_port=$(_free_port)
    export nc_port
    rm -f "$rdir/nc.out" "$rdir/nc.done"
    mkfifo "$rdir/nc.done"
    { nc -l 127.0.0.1 "$nc_port" >"$rdir/nc.out"; echo >"$rdir/nc.done"; } &
    nc_pid=$!
    _wait_listen "$nc_port"
  }
  # The listener of the run before has done its work once that run ended
  # (or is stuck after a failed one): ended and collected here.
  _nc_reap() {
    if [ -n "${nc_pid:-}" ]; then
      kill "$nc_pid" 2>/dev/null || true
      wait "$nc_pid" 2>/dev/null || true
    fi
    nc_pid=
  }
  # The other way: a listener that sends the source file to whoever
  # connects, then shuts its side down.
  _nc_listen_from_file() {
    _nc_reap
    nc_port=$(_free_port)
    export nc_port
    rm -f "$rdir/nc.out"
    nc -l -N 127.0.0.1 "$nc_port" <"$src" &
    nc_pid=$!
    _wait_listen "$nc_port"
  }
  nc_send="cat $src | nc -q0 127.0.0.1 \$nc_port && read -r _ <$rdir/nc.done"
  nc_fetch="nc -d 127.0.0.1 \$nc_port >$rdir/nc.out"

  # Runs `count` commands of the form "$@ INDEX" at once; fails when one does.
  _parallel() {
    local count=$1 i pids=() rc=0
    shift
    for ((i = 0; i < count; i++)); do "$@" "$i" & pids+=($!); done
    for p in "${pids[@]}"; do wait "$p" || rc=1; done
    return $rc
  }
  _remote_one() { "$qzdd" if="$rdir/one.bin" of="qzp://127.0.0.1:$plain_port/c$1.bin" bs=1M status=none; }
  _remote_one_tls() { "$qzdd" if="$rdir/one.bin" of="qzps://127.0.0.1:$tls_port/c$1.bin" bs=1M status=none; }
  _local_one() { "$qzdd" if="$rdir/one.bin" of="$rdir/l$1.bin" bs=1M status=none; }
  export -f _parallel _remote_one _remote_one_tls _local_one
  export qzdd rdir

  # CPU seconds per GiB of one run of "$1" on the client (the command) and
  # on the server whose pid is $2 (from /proc, before and after), printed
  # under the name $3. Informative: not a row of its own.
  _cpu_line() {
    local cmd=$1 pid=$2 name=$3 before after client tick
    tick=$(getconf CLK_TCK)
    before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    /usr/bin/time -o "$rdir/cpu.time" -f '%U %S' bash -c "$cmd" >/dev/null 2>&1
    client=$(tail -1 "$rdir/cpu.time")
    after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    awk -v n="$name" -v c="$client" -v s="$((after - before))" -v t="$tick" -v mb="$remote_mb" 'BEGIN {
      split(c, a, " "); g = mb / 1024
      printf "%-34s client %.2f, server %.2f\n", "  " n " cpu s/GiB", (a[1] + a[2]) / g, s / t / g
    }'
  }

  to_plain="$qzdd if=$src of=qzp://127.0.0.1:\$plain_port/copy.bin bs=2M status=none"
  to_tls="$qzdd if=$src of=qzps://127.0.0.1:\$tls_port/copy.bin bs=2M status=none"
  from_plain="$qzdd if=qzp://127.0.0.1:\$plain_port/src.bin of=$rdir/read.out bs=2M status=none"
  from_tls="$qzdd if=qzps://127.0.0.1:\$tls_port/src.bin of=$rdir/read.out bs=2M status=none"
  fresh_copy="rm -f $rdir/root/copy.bin"
  fresh_read="rm -f $rdir/read.out"

  _servers_up
  row "copy ${remote_mb}M to qzp:// vs nc" 1.2 "$to_plain" "$nc_send" "$fresh_copy" _nc_listen_to_file
  _servers_down
  _servers_up
  row "read ${remote_mb}M from qzp:// vs nc" 1.2 "$from_plain" "$nc_fetch" "$fresh_read" _nc_listen_from_file
  _servers_down
  _servers_up
  row "copy ${remote_mb}M to qzps:// vs qzp://" 1.25 "$to_tls" "$to_plain" "$fresh_copy" "$fresh_copy"
  eval "$fresh_copy"
  _cpu_line "$to_tls" "$tls_pid" "copy to qzps://"
  _servers_down
  _servers_up
  row "read ${remote_mb}M from qzps:// vs qzp://" 1.25 "$from_tls" "$from_plain" "$fresh_read" "$fresh_read"
  eval "$fresh_read"
  _cpu_line "$from_tls" "$tls_pid" "read from qzps://"
  _servers_down
  _nc_reap

  # The hash of a remote file runs on the server: no data cross the wire.
  _servers_up
  row "hash sha256 qzp:// vs local" 1.1 \
    "$qzdd hash_mode=sha256 if=qzp://127.0.0.1:\$plain_port/src.bin" \
    "$qzdd hash_mode=sha256 if=$rdir/root/src.bin"
  _servers_down
  head -c 1048576 "$src" >"$rdir/one.bin"
  _servers_up
  row "100 x 1M to one qzsd vs local" 2.0 "_parallel 100 _remote_one" "_parallel 100 _local_one"
  _servers_down
  _servers_up
  row "100 x 1M to one qzsd, TLS, vs local" 2.0 "_parallel 100 _remote_one_tls" "_parallel 100 _local_one"
  _servers_down

  unset QZ_CA_FILE
  rm -rf "$rdir"
fi
