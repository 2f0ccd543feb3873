# Rescue rows (map=): ddrescue's passes over a source with 64 bad 4 KiB
# areas against a plain copy of a clean one, and the cost of keeping a map
# on a clean copy, against a plain copy and against GNU ddrescue. Sourced by
# bench/run.sh ($qzdd, $data, $dir set). A rescue writes into its target
# without truncating it, so the plain copies it is measured against do too
# (freeing and taking back a GiB of pages is not the map's doing).
out=$dir/rescue.out
map=$dir/rescue.map
sectors=$(($(stat -c %s "$data") / 512))
bad=""
for ((i = 0; i < 64; i++)); do
  first=$((i * (sectors / 64) + sectors / 128))
  bad="$bad${bad:+,}$first-$((first + 7))"
done
# The rescue exits 6 (bad sectors filled): that is its success here.
row "rescue 64 bad 4K areas vs clean" 1.3 \
  "rm -f $map; QZ_BLOCK_FAULT=1 $qzdd 'if=fault://$data?bad=$bad' of=$out map=$map bs=64k status=none; [ \$? -eq 6 ]" \
  "$qzdd if=$data of=$out bs=64k conv=notrunc status=none"
row "map= clean copy vs without" 1.05 \
  "rm -f $map; $qzdd if=$data of=$out map=$map bs=64k status=none" \
  "$qzdd if=$data of=$out bs=64k conv=notrunc status=none"
# A plain copy in 64 KiB blocks is itself slower than ddrescue's (the
# block layer's cost per call); the row above shows what the map adds.
row "map= clean copy vs ddrescue" 1.6 \
  "rm -f $map; $qzdd if=$data of=$out map=$map bs=64k status=none" \
  "rm -f $map; ddrescue -q -c128 $data $out $map"
rm -f "$out" "$map"
