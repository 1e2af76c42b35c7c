#!/bin/busybox sh
# /init of the test VM: loads the USB/IP and HID modules, plugs the USB/IP
# device in, runs tolv-update against the kernel's hidraw node and prints one
# "RIG PASS:" or "RIG FAIL:" line per check, then "RIG RESULT:" and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
ip link set lo up

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "RIG PASS: $*"; }
fail() { failed=$((failed + 1)); echo "RIG FAIL: $*"; }
# Shows a command's output indented, so it cannot be taken for a result line.
show() { sed 's/^/    | /' "$1"; }
finish() {
  if [ "$failed" -ne 0 ]; then
    echo "---- kernel log (usb, hid, vhci) ----"
    dmesg | grep -iE 'usb|hid|vhci' | tail -n 40
    echo "---- device log ----"
    cat /tmp/device.log
  fi
  echo "RIG RESULT: $passed passed, $failed failed"
  sync
  poweroff -f
}
# Waits up to $2 tenths of a second for a hidraw node; prints its path.
wait_node() {
  i=0
  while [ $i -lt "$1" ]; do
    for n in /dev/hidraw*; do
      [ -e "$n" ] && { echo "$n"; return 0; }
    done
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

for m in $(cat /rig/modules.order); do
  insmod "/rig/modules/$m" || fail "insmod $m"
done
[ -e /sys/devices/platform/vhci_hcd.0/attach ] || { fail "vhci-hcd has no attach file"; finish; }

/rig/usbip-hid-device --image /rig/image.bin --result /tmp/device-result 2>/tmp/device.log &

node=$(wait_node 200) || { fail "no hidraw node 20 s after plugging the device in"; finish; }
echo "RIG INFO: device at $node, $(cat /sys/class/hidraw/${node#/dev/}/device/uevent | grep HID_ID)," \
  "bcdDevice $(cat /sys/class/hidraw/${node#/dev/}/device/../../bcdDevice)"

/rig/hidraw-probe features "$node" >/tmp/probe.out 2>&1
rc=$?
cat /tmp/probe.out
if [ $rc -eq 0 ]; then pass "feature set/get through hidraw: 40 bytes, reply from byte 1"
else fail "feature set/get through hidraw (exit $rc)"; fi

/rig/tolv-update list >/tmp/list.out 2>&1
rc=$?
show /tmp/list.out
if [ $rc -eq 0 ] && grep -q "^$node  f055:1023  release 0x0137  usage 0x0000  accepted$" /tmp/list.out; then
  pass "list: $node f055:1023 release 0x0137 accepted"
else fail "list (exit $rc)"; fi

/rig/tolv-update status >/tmp/status.out 2>&1
rc=$?
show /tmp/status.out
if [ $rc -eq 0 ] && grep -q ' 1\.37$' /tmp/status.out && grep -qx 'FW ready to update' /tmp/status.out; then
  pass "status: 1.37, FW ready to update"
else fail "status before the update (exit $rc)"; fi

start=$(cut -d' ' -f1 /proc/uptime)
/rig/tolv-update update --reboot-timeout 20 >/tmp/update.out 2>/tmp/update.err
rc=$?
end=$(cut -d' ' -f1 /proc/uptime)
show /tmp/update.out
show /tmp/update.err
last2=$(tail -n 2 /tmp/update.out)
want2=$(printf 'Device Connected - FW Version:  1.44\nFW up to date')
if [ $rc -eq 0 ] && [ "$last2" = "$want2" ]; then
  pass "update: exit 0, ends with FW Version 1.44 / FW up to date ($(echo "$start $end" | awk '{printf "%.1f", $2 - $1}') s)"
else fail "update (exit $rc)"; fi

if grep -q '^IMAGE OK' /tmp/device-result 2>/dev/null; then
  pass "device: $(sed 's/^IMAGE OK //' /tmp/device-result)"
else fail "device: $(cat /tmp/device-result 2>/dev/null || echo 'no verdict on the image')"; fi

node=$(wait_node 50) || { fail "no hidraw node after the update"; finish; }
/rig/tolv-update status >/tmp/status2.out 2>&1
rc=$?
show /tmp/status2.out
if [ $rc -eq 0 ] && grep -q ' 1\.44$' /tmp/status2.out && grep -qx 'FW up to date' /tmp/status2.out; then
  pass "status after the update: 1.44, FW up to date"
else fail "status after the update (exit $rc)"; fi

/rig/hidraw-probe unplug "$node" 0 >/tmp/unplug.out 2>&1
rc=$?
cat /tmp/unplug.out
if [ $rc -eq 0 ]; then pass "unplug: blocked read fails with EIO, ioctl with ENODEV, node removed"
else fail "unplug behaviour (exit $rc)"; fi

finish
