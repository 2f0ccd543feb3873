# Copy rows: plain copies file to file (the next block read while one is
# written: 0.9 of dd) and from a pipe, and a copy that
# hashes what it writes. Sourced by bench/run.sh ($qzdd, $data, $dir set).
out=$dir/copy.out
row "copy file bs=2M" 0.9 \
  "$qzdd if=$data of=$out bs=2M status=none" \
  "dd if=$data of=$out bs=2M status=none"
row "copy from pipe bs=64k" 1.0 \
  "cat $data | $qzdd of=$out bs=64k status=none" \
  "cat $data | dd of=$out bs=64k status=none"
row "copy with status=md5" 1.0 \
  "$qzdd if=$data of=$out bs=2M status=md5" \
  "dd if=$data bs=2M status=none | tee $out | md5sum"
rm -f "$out"
# Several targets: one read of the source, the second target written on a
# thread of its own beside the first.
row "copy to two file targets vs one" 1.3 \
  "$qzdd if=$data of=$out of=$out.2 bs=2M status=none" \
  "$qzdd if=$data of=$out bs=2M status=none"
if command -v dcfldd >/dev/null; then
  row "copy to two file targets vs dcfldd" 1.0 \
    "$qzdd if=$data of=$out of=$out.2 bs=2M status=none" \
    "dcfldd if=$data of=$out of=$out.2 bs=2M status=off"
fi
rm -f "$out" "$out.2"
# Split targets: pieces of 64 MiB against dcfldd's split=.
if command -v dcfldd >/dev/null; then
  row "copy split=64M vs dcfldd split=" 1.0 \
    "$qzdd if=$data of=$dir/split bs=2M split=64M status=none" \
    "dcfldd if=$data of=$dir/dsplit bs=2M split=64M splitformat=nnn status=off"
  rm -f "$dir"/split.* "$dir"/dsplit.*
fi
