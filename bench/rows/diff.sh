# Diff and sync rows. Sourced by bench/run.sh ($qzdd, $data, $dir set).
copy=$dir/diff.copy
cp "$data" "$copy"
row "diff bin vs cmp" 0.5 "$qzdd diff_mode=bin if=$data of=$copy" "cmp $data $copy"
row "diff byte vs xxhsum -H2 on both" 1.0 \
  "$qzdd diff_mode=byte if=$data of=$copy" "xxhsum -H2 $data $copy"

# Sync: before every run the target gets 16 scattered 64 KiB blocks of
# other data, the same for both tools.
blocks=$dir/blocks.bin
head -c $((16 * 65536)) /dev/urandom >"$blocks"
step=$(($(stat -c %s "$data") / 65536 / 16))
damage=$dir/damage.sh
{
  echo "for i in \$(seq 0 15); do"
  echo "  dd if=$blocks of=$copy bs=64k skip=\$i seek=\$((i * $step + 7)) count=1 conv=notrunc status=none"
  echo "done"
} >"$damage"
row "sync 16 blocks vs rsync --inplace" 0.35 \
  "bash $damage && $qzdd sync_mode=auto if=$data of=$copy" \
  "bash $damage && rsync --inplace --no-whole-file $data $copy"
bash "$damage"
synced=$("$qzdd" sync_mode=auto if="$data" of="$copy" 2>&1 | sed -n 's/.* Sync \([0-9]*\) .*/\1/p')
cmp -s "$data" "$copy" || { echo "sync left the target different" >&2; BENCH_FAILED=1; }
printf '%-34s %s\n' "  sync wrote" "$synced bytes (at most $((16 * 65536)))"
[ "${synced:-0}" -le $((16 * 65536)) ] || BENCH_FAILED=1
rm -f "$copy" "$blocks" "$damage"
