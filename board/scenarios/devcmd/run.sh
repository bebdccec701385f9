# devcmd on the board: its names, exchanges with the stand-in command server
# on 127.0.0.1:7001, taskShow with a multi-threaded velmora, and check_rs232
# on real databases at /velmora/ipc_db.
cd /tmp
for f in /usr/bin/*; do
  [ -L "$f" ] && [ "$(readlink "$f")" = devcmd ] && echo "${f##*/}"
done > /tmp/names.txt
board_show /tmp/names.txt

# ex TAG REPLY COMMAND [ARG...]: one exchange; shows the request the server
# got and what the command printed.
ex() {
  tag=$1 reply=$2
  shift 2
  rm -f /tmp/req.bin /tmp/srv.out
  cmdserver -n 1 -q -w /tmp/req.bin -r "$reply" > /tmp/srv.out 2>&1 &
  spid=$!
  n=0
  until grep -q listening /tmp/srv.out; do
    n=$((n + 1)); [ "$n" -gt 400 ] && { echo "board: no cmdserver"; break; }
    usleep 50000
  done
  "$@" > /tmp/$tag.out
  echo "$tag: rc=$?"
  # A refused command sends nothing: the server is still waiting.
  kill "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
  if [ -f /tmp/req.bin ]; then od -An -tx1 -v /tmp/req.bin | tr -s ' \n' '  ' > /tmp/$tag.req
  else echo none > /tmp/$tag.req; fi
  echo >> /tmp/$tag.req
  od -An -tx1 -v /tmp/$tag.out | tr -s ' \n' '  ' > /tmp/$tag.hex
  echo >> /tmp/$tag.hex
  board_show /tmp/$tag.req
  board_show /tmp/$tag.hex
}
ex getIp '192.168.1.10' getIp
ex setPort 'ok' setPort 8000
ex camCmd 'done\nsecond line' camCmd ab xyz
ex refused 'ok' setPort 65536
# Nothing listening: the connect failure line, status 0.
getIp > /tmp/noserver.out; echo "noserver: rc=$?"
od -An -tx1 -v /tmp/noserver.out | tr -s ' \n' '  ' > /tmp/noserver.hex; echo >> /tmp/noserver.hex
board_show /tmp/noserver.hex

# taskShow: velmora with 6 threads, and one whose name only begins so.
board_threads velmora 6 > /tmp/velmora.pid &
board_threads velmora2 3 > /tmp/velmora2.pid &
n=0
while [ ! -s /tmp/velmora.pid ] || [ ! -s /tmp/velmora2.pid ]; do
  n=$((n + 1)); [ "$n" -gt 200 ] && break; usleep 50000
done
vpid=$(cat /tmp/velmora.pid)
ls /proc/$vpid/task > /tmp/velmora.tasks
ls /proc/$(cat /tmp/velmora2.pid)/task > /tmp/velmora2.tasks
taskShow > /tmp/taskshow.out; echo "taskShow: rc=$?"
echo "velmora pid $vpid"
board_show /tmp/velmora.tasks
board_show /tmp/velmora2.tasks
board_show /tmp/taskshow.out

# check_rs232: the marker follows the mode in the database.
marker() {
  if [ -e /home/usage232 ]; then echo "present $(stat -c '%a %s' /home/usage232)"; else echo absent; fi
}
rs232() {
  check_rs232 > /tmp/rs232.out
  echo "check_rs232 $1: rc=$? marker=$(marker) out=[$(cat /tmp/rs232.out)]"
}
rm -f /velmora/ipc_db /home/usage232
rs232 nodb
for db in mode1 mode0 mode257 first1_then0 first0_then1 null_mode notable; do
  cp /scenario/$db.db /velmora/ipc_db
  rs232 $db
done
cp /scenario/mode0.db /velmora/ipc_db
chmod 0644 /home/usage232 2>/dev/null
rs232 mode0_again
echo "not a database" > /velmora/ipc_db
rm -f /home/usage232
rs232 notadb
