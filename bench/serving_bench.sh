#!/usr/bin/env bash
# Content serving side by side with nginx (one worker per core, sendfile, no access log), lighttpd
# and h2o (each with a worker per core, no access log, keep-alive without a request limit) and
# caddy (its file server as it ships), all serving the same folder: content-server mode on that folder,
# on a pack of stored entries and on a pack of deflated entries (100 KiB, and 64 MiB that is
# inflated in chunks as it is sent). Every case runs in interleaved
# rounds with the same wrk settings for every server (bench/lib.sh). Client shapes: -t1 -c32,
# -t2 -c32 and -t2 -c256 (a load generator), -t1 -c6 (a browser: six connections to one host);
# 64 MiB files also with two client threads over runs of BENCH_LARGE_SECONDS (10 s: a shorter run
# of one client thread measures the client). Also the demo
# app's page load (its page, style, script, worker, picture, /__version, /content/index.json and
# /__alive in turn) against desktop mode, with nginx serving the same files and fixed answers for
# the two endpoints; and the resident memory of content-server mode while 16 clients fetch a 64 MiB
# stored entry. Prints a table and "ratio <name> <ours/nginx>" lines.
# Run inside tests/netns.sh: serving_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
. "$here/lib.sh"
bare="$build/lumero-bare"
packer="$build/tavin-pack"
launcher="$build/lumero"
for f in "$bare" "$packer" "$launcher"; do
  [ -x "$f" ] || { echo "serving_bench: $f is missing (build first)"; exit 1; }
done
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "serving_bench: needs wrk and nginx"; exit 1; }
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tmp="$(mktemp -d /tmp/tavin-serving-XXXXXX)"
chmod 755 "$tmp"  # nginx workers run as an unprivileged user and must read the files
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The files: random bytes (incompressible) and a text that deflates well.
mkdir -p "$tmp/src/web" "$tmp/src/content" "$tmp/root" "$tmp/page"
echo '<!doctype html><title>bench</title>' > "$tmp/src/web/index.html"
echo '{"app":"lumero","version":"bench","build":1}' > "$tmp/src/web/build.json"
head -c 1024 /dev/urandom > "$tmp/src/content/f1k.bin"
head -c 102400 /dev/urandom > "$tmp/src/content/f100k.bin"
head -c 67108864 /dev/urandom > "$tmp/src/content/f64m.bin"
python3 -c 'import sys; sys.stdout.write("".join("line %06d of a text that deflates well\n" % i for i in range(2560)))' \
  > "$tmp/src/content/d100k.txt"
# 64 MiB of text: a deflated entry this large is inflated in chunks as it is sent.
python3 -c 'import sys; sys.stdout.write("".join("line %08d of a text that deflates well\n" % i for i in range(1600000))[:67108864])' \
  > "$tmp/src/content/d64m.txt"
cp -r "$tmp/src/content" "$tmp/root/content"
# A multi-file app: 142 files of script and style text from 1 KiB to 200 KiB, as an editor ships.
python3 - "$tmp/app/content" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(31)
words = [w for w in "const let function return if else for while new this class extends import export from "
         "async await yield typeof instanceof null undefined true false document window element style "
         "color margin padding border display flex grid width height position absolute relative".split()]
for i in range(142):
    size = int(1024 * (200 ** rng.random()))
    name = ("lib/m%03d.js" if i % 4 else "css/s%03d.css") % i
    os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randrange(3, 12))) + ";\n"
        out.append(line)
        n += len(line)
    with open(os.path.join(root, name), "w") as f:
        f.write("".join(out)[:size])
PY
mkdir -p "$tmp/app/web"
cp "$tmp/src/web/index.html" "$tmp/src/web/build.json" "$tmp/app/web/"
"$packer" --pack-only --method deflate "$tmp/app" "$tmp/app.pack" >/dev/null
{
  printf 'local paths = {'
  (cd "$tmp/app" && find content -type f | sort | sed 's#.*#"/&", #' | tr -d '\n')
  echo '}'
  echo 'local i = 0'
  echo 'request = function() i = i % #paths + 1; return wrk.format("GET", paths[i], {["Accept-Encoding"] = "gzip, deflate, br"}) end'
} > "$tmp/app.lua"
"$packer" --pack-only --method store "$tmp/src" "$tmp/stored.pack" >/dev/null
"$packer" --pack-only --method deflate "$tmp/src" "$tmp/deflated.pack" >/dev/null
# The demo app as nginx sees it: the page at the root, its content below /content/.
cp -r "$top/webapp/web/." "$tmp/page/"
cp -r "$top/webapp/content" "$tmp/page/content"

P_FOLDER=47881 P_STORED=47882 P_DEFLATED=47883 P_NGINX=47884 P_CADDY=47885 P_DESKTOP=47816 P_NGINX_PAGE=47886
P_LIGHTTPD=47887 P_H2O=47888 P_APP_FOLDER=47889 P_APP_DEFLATED=47890
"$bare" -serve-content "$tmp/root/content" -port $P_FOLDER & pids+=($!)
"$bare" -serve-content "$tmp/stored.pack" -port $P_STORED & stored_pid=$!; pids+=($stored_pid)
"$bare" -serve-content "$tmp/deflated.pack" -port $P_DEFLATED & pids+=($!)
"$bare" -serve-content "$tmp/app/content" -port $P_APP_FOLDER & pids+=($!)
"$bare" -serve-content "$tmp/app.pack" -port $P_APP_DEFLATED & pids+=($!)

mkdir -p "$tmp/nginx"
nginx_conf "$tmp/nginx" $P_NGINX "$tmp/root"
# The page's server: the files, plus the launcher's two endpoints as fixed answers.
sed -i '$d' "$tmp/nginx/nginx.conf"
cat >> "$tmp/nginx/nginx.conf" <<CONF
  server {
    listen 127.0.0.1:$P_NGINX_PAGE;
    root $tmp/page;
    location = /__version { default_type application/json; return 200 '{"app":"lumero","build":1,"version":"1"}\n'; }
    location = /__alive { return 204; }
  }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" & pids+=($!)
have_caddy=0
if command -v caddy >/dev/null; then
  XDG_CONFIG_HOME="$tmp" XDG_DATA_HOME="$tmp" caddy file-server --root "$tmp/root" \
    --listen 127.0.0.1:$P_CADDY >/dev/null 2>&1 & pids+=($!)
  have_caddy=1
fi
have_lighttpd=0
if command -v lighttpd >/dev/null; then
  mkdir -p "$tmp/lighttpd"
  cat > "$tmp/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$tmp/root"
server.bind = "127.0.0.1"
server.port = $P_LIGHTTPD
server.max-worker = $(nproc)
server.max-fds = 8192
server.max-connections = 4096
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 65
server.errorlog = "$tmp/lighttpd/error.log"
mimetype.assign = (".bin" => "application/octet-stream", ".txt" => "text/plain", ".html" => "text/html")
CONF
  lighttpd -D -f "$tmp/lighttpd/lighttpd.conf" & pids+=($!)
  have_lighttpd=1
fi
have_h2o=0
if command -v h2o >/dev/null; then
  mkdir -p "$tmp/h2o"
  cat > "$tmp/h2o/h2o.conf" <<CONF
num-threads: $(nproc)
user: nobody
error-log: $tmp/h2o/error.log
listen:
  host: 127.0.0.1
  port: $P_H2O
hosts:
  "127.0.0.1":
    paths:
      /:
        file.dir: $tmp/root
CONF
  h2o -c "$tmp/h2o/h2o.conf" >/dev/null 2>&1 & pids+=($!)
  have_h2o=1
fi
peers=$([ $have_caddy = 1 ] && echo $P_CADDY; [ $have_lighttpd = 1 ] && echo $P_LIGHTTPD; [ $have_h2o = 1 ] && echo $P_H2O)
# Desktop mode for the page load; its own /__alive requests keep the watchdog content.
XDG_DATA_HOME="$tmp/xdg" HOME="$tmp" "$launcher" -serve >/dev/null & pids+=($!)

wait_for http://127.0.0.1:$P_FOLDER/__alive http://127.0.0.1:$P_STORED/__alive http://127.0.0.1:$P_DEFLATED/__alive \
  http://127.0.0.1:$P_APP_FOLDER/__alive http://127.0.0.1:$P_APP_DEFLATED/__alive \
  http://127.0.0.1:$P_NGINX/ http://127.0.0.1:$P_NGINX_PAGE/ http://127.0.0.1:$P_DESKTOP/__version
for p in $peers; do wait_for "http://127.0.0.1:$p/content/f1k.bin"; done
(while sleep 2; do curl -s -o /dev/null "http://127.0.0.1:$P_DESKTOP/__alive" || true; done) & pids+=($!)

# Every server must answer every case with the same bytes before anything is measured.
for f in f1k.bin f100k.bin f64m.bin d100k.txt d64m.txt; do
  for p in $P_NGINX $P_FOLDER $P_STORED $P_DEFLATED $peers; do
    cmp -s <(curl -fsS "http://127.0.0.1:$p/content/$f") "$tmp/root/content/$f" ||
      { echo "serving_bench: port $p answers /content/$f wrongly"; exit 1; }
  done
done

# The app's files as gzip from the deflated pack decode to the folder's bytes.
for f in $(cd "$tmp/app" && find content -type f); do
  cmp -s <(curl -fsS --compressed "http://127.0.0.1:$P_APP_DEFLATED/$f") "$tmp/app/$f" ||
    { echo "serving_bench: the app's pack answers /$f wrongly"; exit 1; }
done

page=(/ /style.css /app.js /alive-worker.js /content/swatch.png /__version /content/index.json /__alive)
{
  printf 'local paths = {'
  printf '"%s", ' "${page[@]}"
  echo '}'
  echo 'local i = 0'
  echo 'request = function() i = i % #paths + 1; return wrk.format("GET", paths[i]) end'
} > "$tmp/page.lua"
for p in "${page[@]}"; do
  for port in $P_NGINX_PAGE $P_DESKTOP; do
    curl -fsS -o /dev/null "http://127.0.0.1:$port$p" || { echo "serving_bench: port $port fails $p"; exit 1; }
  done
done

BENCH_PREFIX=serving_
echo "rounds: $BENCH_ROUNDS of ${BENCH_SECONDS} s per server, alternating order; medians; x peer = median of per-round ratios"
compare_header
N=nginx=http://127.0.0.1:$P_NGINX
F=folder=http://127.0.0.1:$P_FOLDER
S=stored=http://127.0.0.1:$P_STORED
D=deflated=http://127.0.0.1:$P_DEFLATED
C=caddy=http://127.0.0.1:$P_CADDY
L=lighttpd=http://127.0.0.1:$P_LIGHTTPD
H=h2o=http://127.0.0.1:$P_H2O
# The other servers beside nginx, for FILE: the leaders and caddy, in every shape.
others() {
  [ $have_lighttpd = 1 ] && echo "$L/content/$1"
  [ $have_h2o = 1 ] && echo "$H/content/$1"
  [ $have_caddy = 1 ] && echo "$C/content/$1"
  return 0
}
# Every row of every case also goes to the results file, for the table of ratios to each peer.
export BENCH_RESULTS="$tmp/results"
: > "$BENCH_RESULTS"
SHAPES=${BENCH_SHAPES:-"1 6,1 32,2 32,2 256"}
IFS=, read -r -a shapes <<<"$SHAPES"
for shape in "${shapes[@]}"; do
  read -r t c <<<"$shape"
  for f in 1KiB:f1k.bin 100KiB:f100k.bin; do
    servers=("$N/content/${f#*:}" "$F/content/${f#*:}" "$S/content/${f#*:}")
    mapfile -t -O ${#servers[@]} servers < <(others "${f#*:}")
    compare "${f%%:*}" rps "$t" "$c" - "${servers[@]}"
  done
done
# 64 MiB over runs of BENCH_LARGE_SECONDS (10 s): a short run measures the client.
large=("$N/content/f64m.bin" "$F/content/f64m.bin" "$S/content/f64m.bin")
mapfile -t -O ${#large[@]} large < <(others f64m.bin)
for shape in "${shapes[@]}"; do
  read -r t c <<<"$shape"
  BENCH_SECONDS=${BENCH_LARGE_SECONDS:-10} compare 64MiB mbs "$t" "$c" - "${large[@]}"
done
compare 100KiB-text rps 2 32 - "$N/content/d100k.txt" "$D/content/d100k.txt"
compare 100KiB-text rps 1 6 - "$N/content/d100k.txt" "$D/content/d100k.txt"
compare 64MiB-text mbs 1 6 - "$N/content/d64m.txt" "$D/content/d64m.txt"
# Every file of a multi-file app, in turn, over six connections with a browser's Accept-Encoding:
# from a folder, and from a pack of deflated entries (sent as they lie, framed as gzip).
compare app-files rps 1 6 "$tmp/app.lua" "folder=http://127.0.0.1:$P_APP_FOLDER" \
  "deflated=http://127.0.0.1:$P_APP_DEFLATED"
compare page-load rps 1 6 "$tmp/page.lua" "nginx=http://127.0.0.1:$P_NGINX_PAGE" "desktop=http://127.0.0.1:$P_DESKTOP"
compare page-load rps 2 32 "$tmp/page.lua" "nginx=http://127.0.0.1:$P_NGINX_PAGE" "desktop=http://127.0.0.1:$P_DESKTOP"

# Peak resident memory of content-server mode while 16 clients fetch the 64 MiB stored entry.
peak=0
wrk -t2 -c16 -d4s -H 'Host: 127.0.0.1' "http://127.0.0.1:$P_STORED/content/f64m.bin" >/dev/null 2>&1 & wrk_pid=$!
while kill -0 $wrk_pid 2>/dev/null; do
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$stored_pid/status)
  [ "${rss:-0}" -gt "$peak" ] && peak=$rss
  sleep 0.2
done
echo "content-server RSS while 16 clients fetch 64 MiB: peak $((peak / 1024)) MiB (target < 32 MiB)"

echo
echo "throughput of ours against each peer (median of per-round ratios), with ours' costs a request:"
peer_table "$BENCH_RESULTS" "folder stored deflated" "nginx lighttpd h2o caddy"
echo
echo "all files of the app from the deflated pack against the folder:"
peer_table "$BENCH_RESULTS" "deflated" "folder" | grep -E '^(case|app-files)'
unset BENCH_RESULTS
echo "ratio serving_rss_64MiB_under_32MiB $(awk -v p="$peak" 'BEGIN{printf "%.3f", 32768/(p>0?p:1)}')"
