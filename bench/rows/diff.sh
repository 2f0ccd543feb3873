# Diff and sync rows. Sourced by bench/run.sh ($qzdd, $data, $dir set).
copy=$dir/diff.copy
cp "$data" "$copy"
row "diff bin vs cmp" 0.5 "$qzdd diff_mode=bin if=$data of=$copy" "cmp $data $copy"
row "diff byte vs xxhsum -H2 on both" 1.0 \
  "$qzdd diff_mode=byte if=$data of=$copy" "xxhsum -H2 $data $copy"

# Sync: before every run (untimed) the target gets 16 scattered 64 KiB
# blocks of other data, the same for both tools.
blocks=$dir/blocks.bin
head -c $((16 * 65536)) /dev/urandom >"$blocks"
step=$(($(stat -c %s "$data") / 65536 / 16))
damage=$dir/damage.pl
cat >"$damage" <<PERL
open(my \$b, '<', '$blocks') or die; open(my \$t, '+<', '$copy') or die;
for my \$i (0 .. 15) {
  sysread(\$b, my \$d, 65536) == 65536 or die;
  sysseek(\$t, (\$i * $step + 7) * 65536, 0) or die; syswrite(\$t, \$d) == 65536 or die;
}
PERL
row "sync 16 blocks vs rsync --inplace" 0.35 \
  "$qzdd sync_mode=auto if=$data of=$copy" \
  "rsync --inplace --no-whole-file $data $copy" \
  "perl $damage" "perl $damage"
perl "$damage"
synced=$("$qzdd" sync_mode=auto if="$data" of="$copy" 2>&1 | sed -n 's/.* Sync \([0-9]*\) .*/\1/p')
cmp -s "$data" "$copy" || { echo "sync left the target different" >&2; BENCH_FAILED=1; }
printf '%-34s %s\n' "  sync wrote" "$synced bytes (at most $((16 * 65536)))"
[ "${synced:-0}" -le $((16 * 65536)) ] || BENCH_FAILED=1
rm -f "$copy" "$blocks" "$damage"
