# The station's wake-up on a real kernel: sourced by `run` once the initramfs
# folder exists and before its modules are packed. Builds the floor program
# (wake_floor.cpp), puts it and the guest's part (wake-guest.sh) into the
# initramfs, asks for uhid (the other HID devices of the waiting figures),
# and has the guest's /init run the scenario before its other checks.
# KERNEL_TEST_WAKE_ONLY=1: the guest runs this scenario alone; with
# KERNEL_TEST_EDGE_ONLY=1 as well, only its first arrival and the edge cases
# (edge-guest.sh).
wake_bin="$out/bin/wake-floor"
if [ ! -x "$wake_bin" ] || [ "$rig/wake_floor.cpp" -nt "$wake_bin" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -pthread -o "$wake_bin" "$rig/wake_floor.cpp"
fi
install -m 0755 "$wake_bin" "$initrd/rig/wake-floor"
install -m 0644 "$rig/wake-guest.sh" "$initrd/rig/wake-guest.sh"
install -m 0644 "$rig/edge-guest.sh" "$initrd/rig/edge-guest.sh"
echo "WAKE_ONLY='${KERNEL_TEST_WAKE_ONLY:-0}'" >"$initrd/rig/wake.env"
echo "EDGE_ONLY='${KERNEL_TEST_EDGE_ONLY:-0}'" >>"$initrd/rig/wake.env"
wanted+=(drivers/hid/uhid)
# The scenario runs once the modules are in and the recordings' share is
# mounted, before the first device of the other checks is plugged in.
marker='/rig/usbip-hid-device --image /rig/image.bin --result /tmp/device-result'
grep -q "^$marker" "$initrd/init" || { echo "kernel-test: wake.sh: the place for its hook is not in init.sh" >&2; exit 1; }
awk -v marker="$marker" 'index($0, marker) == 1 && !done { print "[ -f /rig/wake-guest.sh ] && . /rig/wake-guest.sh"; done = 1 } { print }' \
  "$initrd/init" >"$initrd/init.wake" && mv "$initrd/init.wake" "$initrd/init" && chmod 0755 "$initrd/init"
