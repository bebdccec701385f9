# devcmd on a board whose firmware has no SQLite: check_rs232 says so in one
# line and fails, and leaves the marker alone; the other names still work.
rm -f /lib/libsqlite3.so.0
cd /tmp
ls /lib > /tmp/libs.txt
board_show /tmp/libs.txt

marker() {
  if [ -e /home/usage232 ]; then echo "present $(stat -c '%a %s' /home/usage232)"; else echo absent; fi
}
rs232() {
  check_rs232 > /tmp/rs232.out 2> /tmp/rs232.err
  echo "check_rs232 $1: rc=$? marker=$(marker) out=[$(cat /tmp/rs232.out)] err=[$(cat /tmp/rs232.err)]"
}
# Mode 1 would remove the marker: it stays.
cp /scenario/mode1.db /velmora/ipc_db
touch /home/usage232
chmod 0644 /home/usage232
rs232 mode1
# Without a database there is nothing to read: the marker is made.
rm -f /velmora/ipc_db /home/usage232
rs232 nodb

# The server's first line says it listens (end of file if it cannot).
rm -f /tmp/req.bin /tmp/srv.fifo
mkfifo /tmp/srv.fifo
cmdserver -n 1 -q -w /tmp/req.bin -r 192.168.1.10 > /tmp/srv.fifo 2>&1 &
spid=$!
read -r ready < /tmp/srv.fifo
echo "server: $ready"
getIp > /tmp/getIp.out 2>&1
echo "getIp: rc=$? out=[$(cat /tmp/getIp.out)]"
# Served by now, or never: a failed getIp must not leave the board waiting.
kill "$spid" 2>/dev/null
wait "$spid" 2>/dev/null
od -An -tx1 -v /tmp/req.bin | tr -s ' \n' '  ' > /tmp/getIp.req
echo >> /tmp/getIp.req
board_show /tmp/getIp.req
# env: help alone is the shell's own command
env help > /tmp/help.out 2>&1
echo "help: rc=$? first=[$(head -n 1 /tmp/help.out)]"
