# Virtual-machine image rows: writing a stream-optimized VMDK and reading a
# VDI, against qemu-img on the same disk. The disk is half zeros, half
# random data, so zero grains and compressed grains both count. Sourced by
# bench/run.sh ($qzdd, $data, $dir, $mb set).
disk=$dir/vm.raw
half=$((mb / 2))
{ head -c "$((half * 1048576))" /dev/zero; head -c "$(((mb - half) * 1048576))" "$data"; } >"$disk"
row "vmdk write pack_level=1" 0.5 \
  "$qzdd if=$disk of=$dir/vm.vmdk?pack_level=1 bs=2M status=none" \
  "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized $disk $dir/vm.qemu.vmdk"
qemu-img convert -f raw -O vdi "$disk" "$dir/vm.vdi"
row "vdi read (qemu-made image)" 1.0 \
  "$qzdd if=$dir/vm.vdi of=$dir/vm.out bs=2M status=none" \
  "qemu-img convert -f vdi -O raw $dir/vm.vdi $dir/vm.out"
rm -f "$disk" "$dir/vm.vmdk" "$dir/vm.qemu.vmdk" "$dir/vm.vdi" "$dir/vm.out"
