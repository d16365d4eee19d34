# The recorder on vivid's webcam input: a fixed number of frames, then a run
# stopped by SIGINT; each file's first line and size for the host.
vm_run tavrec-count tavrec -n 30 -o /tmp/count.y4m
echo "@@BEGIN count-file"
head -n 1 /tmp/count.y4m
wc -c </tmp/count.y4m
echo "@@END count-file"

tavrec -o /tmp/sigint.y4m >/tmp/tavrec-sigint.out 2>&1 &
pid=$!
# A progress line comes once a second: SIGINT after the first one.
i=0
while [ $i -lt 300 ] && kill -0 $pid 2>/dev/null; do
    grep -q ' lost$' /tmp/tavrec-sigint.out && break
    usleep 100000
    i=$((i + 1))
done
vm_interrupt $pid tavrec 100
vm_section tavrec-sigint /tmp/tavrec-sigint.out
echo "@@RC tavrec-sigint $rc"
echo "@@BEGIN sigint-file"
head -n 1 /tmp/sigint.y4m
wc -c </tmp/sigint.y4m
echo "@@END sigint-file"
