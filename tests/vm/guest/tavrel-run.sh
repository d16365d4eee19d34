# The application on vivid's webcam input, streaming to the host, then SIGINT.
tavrel >/tmp/tavrel.out 2>&1 &
pid=$!

# Frames have reached the stream once a few have been handed out.
i=0
while [ $i -lt 600 ] && kill -0 $pid 2>/dev/null; do
    [ "$(grep -c '^Have Frame from ' /tmp/tavrel.out)" -ge 5 ] && break
    usleep 100000
    i=$((i + 1))
done
echo "@@STREAMING"
# The host answers on the console once it has fetched the stream.
read -t 120 answer
echo "@@HOST ${answer:-no answer}"

vm_interrupt $pid tavrel 300
vm_section tavrel /tmp/tavrel.out
echo "@@RC tavrel $rc"
