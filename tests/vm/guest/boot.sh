# Smoke check of the guest itself: the drivers are in and vivid made its node.
vm_run modules cat /proc/modules
ls /dev/video* >/tmp/nodes.out 2>&1
vm_section nodes /tmp/nodes.out
for f in /sys/class/video4linux/*/name; do echo "$f: $(cat "$f")"; done >/tmp/names.out
vm_section names /tmp/names.out

