# Hash, byte-count and wipe rows. Sourced by bench/run.sh ($qzdd, $data,
# $dir set). The peers are the fastest tools at hand for each digest.
row "hash md5" 1.0 "$qzdd hash_mode=md5 if=$data" "md5sum $data"
row "hash sha1" 1.0 "$qzdd hash_mode=sha1 if=$data" "openssl dgst -sha1 $data"
row "hash sha256" 1.0 "$qzdd hash_mode=sha256 if=$data" "openssl dgst -sha256 $data"
row "hash sha512" 1.0 "$qzdd hash_mode=sha512 if=$data" "openssl dgst -sha512 $data"
row "hash sm3" 1.0 "$qzdd hash_mode=sm3 if=$data" "openssl dgst -sm3 $data"
row "hash xxh3" 1.3 "$qzdd hash_mode=xxh3 if=$data" "xxhsum -H2 $data"
row "hash psha256 vs sha256" 0.6 "$qzdd hash_mode=psha256 if=$data" "$qzdd hash_mode=sha256 if=$data"
if command -v dc3dd >/dev/null; then
  row "hash md5,sha1,sha256 vs dc3dd" 0.6 \
    "$qzdd hash_mode=md5,sha1,sha256 if=$data" \
    "dc3dd hash=md5 hash=sha1 hash=sha256 if=$data of=/dev/null"
fi
# Window digests: the engine reads and digests the data itself.
row "hash md5 hash_window=1M vs without" 1.1 \
  "$qzdd hash_mode=md5 hash_window=1M if=$data" "$qzdd hash_mode=md5 if=$data"
if command -v dcfldd >/dev/null; then
  row "hash md5 hash_window=1M vs dcfldd" 1.0 \
    "$qzdd hash_mode=md5 hash_window=1M if=$data bs=1M" \
    "dcfldd if=$data of=/dev/null hash=md5 hashwindow=1M bs=1M"
fi
row "bcount u8 vs md5sum" 0.35 "$qzdd bcount_mode=u8 if=$data" "md5sum $data"

wipe=$dir/wipe.bin
cp "$data" "$wipe"
row "clear_mode=0 vs dd zero" 1.1 \
  "$qzdd clear_mode=0 of=$wipe bs=2M status=none" \
  "dd if=/dev/zero of=$wipe bs=2M conv=notrunc count=$(($(stat -c %s "$wipe") / 2097152)) status=none"
row "clear_mode=100 vs shred -n1" 1.0 \
  "$qzdd clear_mode=100 of=$wipe bs=2M status=none" \
  "shred -n1 $wipe"
rm -f "$wipe"

# Sector cipher: a copy through alg=aes against the same copy without it.
key=$(printf '%064d' 7)
out=$dir/crypt.out
row "copy through alg=aes vs plain" 1.5 \
  "$qzdd if=$data of=$out?alg=aes\\&key=$key bs=2M status=none" \
  "$qzdd if=$data of=$out bs=2M status=none"
rm -f "$out"
