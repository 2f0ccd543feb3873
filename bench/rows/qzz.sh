# Compressed-image rows, on a file that is half zeros and half random data:
# writing an image against lz4 -1, reading it back against lz4 -d, a copy
# between images (blocks pass through still compressed) against the same
# copy decompressing and recompressing, and a random 4 KiB read, with the
# number of records it walked. Sourced by bench/run.sh ($qzdd, $dir set;
# BENCH_MB sizes the file).
half=$dir/qzz_half.bin
half_mb=$((${BENCH_MB:-1024} / 2))
head -c $((half_mb * 1048576)) /dev/zero >"$half"
head -c $((half_mb * 1048576)) /dev/urandom >>"$half"
img=$dir/qzz_img.qzz

row "qzz write (vs lz4 -1)" 1.0 \
  "$qzdd if=$half of=$img status=none" \
  "lz4 -1 --no-frame-crc -q -f $half $dir/qzz_half.lz4"
row "qzz read to /dev/null (vs lz4 -d)" 1.0 \
  "$qzdd if=$img of=/dev/null status=none" \
  "lz4 -d -c -q $dir/qzz_half.lz4"
row "qzz pass-through (vs recompress)" 0.5 \
  "$qzdd if=$img of=$dir/qzz_pass.qzz status=none" \
  "$qzdd if=$img of=$dir/qzz_re.qzz disable_pack_transport=1 status=none"

# A 4 KiB block in the middle of the image, past the nearest table entry.
skip=$((half_mb * 256 + 11000))
row "qzz random 4k read (vs dd raw)" - \
  "$qzdd if=$img of=/dev/null bs=4k skip=$skip count=1 status=none" \
  "dd if=$half of=/dev/null bs=4k skip=$skip count=1 status=none"
# Every walk logs "walk boff=... from ...: N records" at level dbg.
walked=$(QZ_SH_DBG=1 $qzdd if=$img of=/dev/null bs=4k skip=$skip count=1 status=none 2>&1 |
  sed -n 's/.*walk boff=.*: \([0-9]*\) records.*/\1/p' | awk '{n += $1} END {print n + 0}')
printf '%-34s %s\n' "qzz random 4k read: records walked" \
  "$walked (one table interval holds $((128 / 2)) records of the default 2 MiB)"
rm -f "$half" "$img" "$dir/qzz_half.lz4" "$dir/qzz_pass.qzz" "$dir/qzz_re.qzz"
