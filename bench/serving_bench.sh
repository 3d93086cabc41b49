#!/usr/bin/env bash
# Content serving side by side with nginx and caddy: wrk on loopback against content-server mode
# (folder, stored pack entries, deflated pack entries), nginx and caddy serving the same folder, and
# the demo app's page load (every file of "/" in turn) against desktop mode and nginx. Prints a table
# and "ratio <name> <ours/nginx>" lines; also the resident memory of content-server mode while 16
# clients fetch a 64 MiB stored entry. Run inside tests/netns.sh: serving_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
top="$(cd "$(dirname "$0")/.." && pwd)"
bare="$build/lumero-bare"
packer="$build/tavin-pack"
launcher="$build/lumero"
for f in "$bare" "$packer" "$launcher"; do
  [ -x "$f" ] || { echo "serving_bench: $f is missing (build first)"; exit 1; }
done
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "serving_bench: needs wrk and nginx"; exit 1; }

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
mkdir -p "$tmp/src/web" "$tmp/src/content" "$tmp/root"
echo '<!doctype html><title>bench</title>' > "$tmp/src/web/index.html"
head -c 1024 /dev/urandom > "$tmp/src/content/f1k.bin"
head -c 102400 /dev/urandom > "$tmp/src/content/f100k.bin"
head -c 67108864 /dev/urandom > "$tmp/src/content/f64m.bin"
python3 -c 'import sys; sys.stdout.write("".join("line %06d of a text that deflates well\n" % i for i in range(2560)))' \
  > "$tmp/src/content/d100k.txt"
# 64 MiB of text: a deflated entry this large is inflated in chunks as it is sent.
python3 -c 'import sys; sys.stdout.write("".join("line %08d of a text that deflates well\n" % i for i in range(1600000))[:67108864])' \
  > "$tmp/src/content/d64m.txt"
cp -r "$tmp/src/content" "$tmp/root/content"
cp -r "$top/webapp/web" "$tmp/root/web"
"$packer" --pack-only --method store "$tmp/src" "$tmp/stored.pack" >/dev/null
"$packer" --pack-only --method deflate "$tmp/src" "$tmp/deflated.pack" >/dev/null

P_FOLDER=47881 P_STORED=47882 P_DEFLATED=47883 P_NGINX=47884 P_CADDY=47885 P_DESKTOP=47816 P_NGINX_WEB=47886
"$bare" -serve-content "$tmp/root/content" -port $P_FOLDER & pids+=($!)
"$bare" -serve-content "$tmp/stored.pack" -port $P_STORED & stored_pid=$!; pids+=($stored_pid)
"$bare" -serve-content "$tmp/deflated.pack" -port $P_DEFLATED & pids+=($!)

mkdir -p "$tmp/nginx"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  types { text/html html; text/plain txt; application/octet-stream bin; text/javascript js; text/css css; }
  server { listen 127.0.0.1:$P_NGINX; root $tmp/root; }
  server { listen 127.0.0.1:$P_NGINX_WEB; root $tmp/root/web; }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" & pids+=($!)
have_caddy=0
if command -v caddy >/dev/null; then
  XDG_CONFIG_HOME="$tmp" XDG_DATA_HOME="$tmp" caddy file-server --root "$tmp/root" \
    --listen 127.0.0.1:$P_CADDY >/dev/null 2>&1 & pids+=($!)
  have_caddy=1
fi
# Desktop mode for the page load; a ping loop keeps its watchdog content.
XDG_DATA_HOME="$tmp/xdg" HOME="$tmp" "$launcher" -serve >/dev/null & pids+=($!)
(while sleep 2; do curl -s -o /dev/null "http://127.0.0.1:$P_DESKTOP/__alive" || true; done) & pids+=($!)

for p in $P_FOLDER $P_STORED $P_DEFLATED $P_NGINX $P_DESKTOP; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.05; done
done
[ $have_caddy = 1 ] && for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$P_CADDY/" && break; sleep 0.05; done

# The page load: every file of the demo app's "/" in turn, from a wrk script.
(cd "$tmp/root/web" && find . -type f | sed 's|^\./|/|' | sort) > "$tmp/page.txt"
{
  echo 'local paths = {'
  sed 's/.*/"&",/' "$tmp/page.txt"
  echo '}'
  echo 'local i = 0'
  echo 'request = function() i = i % #paths + 1; return wrk.format("GET", paths[i]) end'
} > "$tmp/page.lua"

# Requests/s and MB/s of one wrk run.
measure() {  # conns seconds url [script]
  local out rps mbs
  out=$(wrk -t2 -c"$1" -d"$2"s -H 'Host: 127.0.0.1' ${4:+-s "$4"} "$3" 2>&1)
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  mbs=$(awk '/^Transfer\/sec/ {v=$2; u=substr(v, length(v)-1); v=substr(v, 1, length(v)-2);
         if (u=="GB") v*=1024; else if (u=="KB") v/=1024; else if (u!="MB") v/=1048576; print v}' <<<"$out")
  echo "${rps:-0} ${mbs:-0}"
}

printf '%-24s %-12s %6s %12s %10s %8s\n' case server conns "req/s" "MB/s" "x nginx"
row() {  # case server conns rps mbs base_rps
  printf '%-24s %-12s %6s %12.0f %10.1f %8.2f\n' "$1" "$2" "$3" "$4" "$5" "$(awk -v a="$4" -v b="$6" 'BEGIN{print (b>0 ? a/b : 0)}')"
}
compare() {  # case path conns seconds [deflated-case]
  local name=$1 path=$2 c=$3 d=$4 nginx ours r
  read -r n_rps n_mbs <<<"$(measure "$c" "$d" "http://127.0.0.1:$P_NGINX$path")"
  row "$name" nginx "$c" "$n_rps" "$n_mbs" "$n_rps"
  if [ $have_caddy = 1 ]; then
    read -r rps mbs <<<"$(measure "$c" "$d" "http://127.0.0.1:$P_CADDY$path")"
    row "$name" caddy "$c" "$rps" "$mbs" "$n_rps"
  fi
  local sources=("folder:$P_FOLDER" "stored:$P_STORED")
  [ "${5:-}" = deflated ] && sources=("deflated:$P_DEFLATED")
  for s in "${sources[@]}"; do
    read -r rps mbs <<<"$(measure "$c" "$d" "http://127.0.0.1:${s#*:}$path")"
    row "$name" "${s%%:*}" "$c" "$rps" "$mbs" "$n_rps"
    # A large file's few requests per run make req/s coarse: compare its throughput instead.
    if [[ "$name" = 64MiB* ]]; then
      echo "ratio serving_${name}_${s%%:*} $(awk -v a="$mbs" -v b="$n_mbs" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}')"
    else
      echo "ratio serving_${name}_${s%%:*} $(awk -v a="$rps" -v b="$n_rps" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}')"
    fi
  done
}

compare 1KiB /content/f1k.bin 32 5
compare 100KiB /content/f100k.bin 32 5
compare 64MiB /content/f64m.bin 4 8
compare 100KiB-deflated /content/d100k.txt 32 5 deflated
compare 64MiB-deflated /content/d64m.txt 4 8 deflated

read -r n_rps n_mbs <<<"$(measure 32 5 "http://127.0.0.1:$P_NGINX_WEB/" "$tmp/page.lua")"
row page-load nginx 32 "$n_rps" "$n_mbs" "$n_rps"
read -r rps mbs <<<"$(measure 32 5 "http://127.0.0.1:$P_DESKTOP/" "$tmp/page.lua")"
row page-load desktop 32 "$rps" "$mbs" "$n_rps"
echo "ratio serving_page_load $(awk -v a="$rps" -v b="$n_rps" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}')"

# Peak resident memory of content-server mode while 16 clients fetch the 64 MiB stored entry.
peak=0
wrk -t2 -c16 -d8s -H 'Host: 127.0.0.1' "http://127.0.0.1:$P_STORED/content/f64m.bin" >/dev/null 2>&1 & wrk_pid=$!
while kill -0 $wrk_pid 2>/dev/null; do
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$stored_pid/status)
  [ "${rss:-0}" -gt "$peak" ] && peak=$rss
  sleep 0.2
done
echo "content-server RSS while 16 clients fetch 64 MiB: peak $((peak / 1024)) MiB (target < 32 MiB)"
echo "ratio serving_rss_64MiB_under_32MiB $(awk -v p="$peak" 'BEGIN{printf "%.3f", 32768/(p>0?p:1)}')"
