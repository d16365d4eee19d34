#!/bin/sh
# PID 1 of the test guest: a bare busybox system that loads the drivers the
# host chose (/vm/setup.sh), runs one scenario (/vm/scenario.sh) and powers
# off. Everything the host reads comes on the console between @@ markers.
/bin/busybox --install -s /bin
export PATH=/bin:/vm/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# Keep kernel chatter off the console the results travel on.
dmesg -n 1
. /vm/env.sh

vm_end() {
    echo "@@VM-END $1"
    poweroff -f
    # Should poweroff fail, PID 1 exiting panics and panic=-1 reboots,
    # which qemu's -no-reboot turns into an exit.
    exit 1
}

vm_insmod() {
    name=$1
    shift
    insmod "/vm/mod/$name.ko" "$@" || { echo "@@VM-FAIL insmod $name"; vm_end 1; }
}

# Prints a result file for the host.
vm_section() {
    echo "@@BEGIN $1"
    cat "$2"
    echo "@@END $1"
}

# SIGINT to a background program, then a wait of up to $3 tenths of a second
# before it is taken as hung ("@@HUNG NAME") and killed; sets rc to its status.
vm_interrupt() {
    pid=$1
    kill -INT "$pid"
    i=0
    while [ $i -lt "$3" ] && kill -0 "$pid" 2>/dev/null; do
        usleep 100000
        i=$((i + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "@@HUNG $2"
        kill -KILL "$pid"
    fi
    wait "$pid"
    rc=$?
}

# Runs a command with its output in a file; reports output and exit status.
vm_run() {
    name=$1
    shift
    "$@" >"/tmp/$name.out" 2>&1
    rc=$?
    vm_section "$name" "/tmp/$name.out"
    echo "@@RC $name $rc"
    return $rc
}

# Firmware and kernel leave escape sequences on the line: start afresh.
echo
echo "@@VM-UP"
. /vm/setup.sh
echo "@@VM-READY"
. /vm/scenario.sh
vm_end $?
