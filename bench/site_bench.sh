#!/usr/bin/env bash
# The update site of a 2,000-file, 80 MB app (bench/make_app_tree.py): its disk size after ten
# one-file releases published by tavin-publish (files published before are stored once, the
# builds' names linking to them), and the time of `tavin-publish --check` against it, served by
# the local HTTPS test site. Prints the figures with the load average, and
#   ratio site_size_1.1x     <1.1 x (one build + the ten changed files) / site>   (target: above 1)
#   ratio check_10s          <10 s / the check's time>                           (target: above 1)
# When nginx is installed, the same check against the site served by nginx over HTTP/2
# ("check_http2_10s"), with the count of connections its requests came on. Run inside a network namespace (bench/run.sh does).
# Usage: site_bench.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: site_bench.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
publish=$build/tavin-publish
check=$build/tavin-publish-test  # trusts the test site's CA
[ -x "$publish" ] && [ -x "$check" ] || { echo "site_bench: needs tavin-publish and tavin-publish-test in $build"; exit 0; }

work=$(mktemp -d /tmp/site-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
now() { date +%s.%N; }
kib() { du -sk "$@" | awk '{s += $1} END {print s}'; }

python3 "$top/bench/make_app_tree.py" "$work/app" 1
"$publish" "$work/app" "$work/site" > /dev/null
one=$(kib "$work/site/lumero/builds/1")
changed=0
for b in $(seq 2 11); do
  # Release b: one file's bytes changed (a different file each time), and build.json.
  f=$(find "$work/app" -name "*.js" | sort | sed -n "${b}p")
  head -c "$(stat -c %s "$f")" /dev/urandom > "$f"
  printf '{"app":"lumero","version":"v%d","build":%d}' "$b" "$b" > "$work/app/build.json"
  "$publish" "$work/app" "$work/site" > /dev/null
  changed=$((changed + $(kib "$f") + $(kib "$work/app/build.json")))
done
site=$(kib "$work/site")
echo "one build: $one KiB; ten changed files: $changed KiB; site after ten releases: $site KiB"
echo "ratio site_size_1.1x $(awk -v s="$site" -v o="$one" -v c="$changed" 'BEGIN {printf "%.3f", 1.1 * (o + c) / s}')"

echo '{}' > "$work/rules.json"
python3 "$top/tests/testsite/server.py" --root "$work/site" --certs "$build/testsite" --rules "$work/rules.json" \
  > "$work/site.out" &
pids+=($!)
until grep -q ready "$work/site.out" 2>/dev/null; do sleep 0.1; done
start=$(now)
"$check" --check https://localhost:47843 > "$work/check.out" || { tail -5 "$work/check.out"; exit 1; }
took=$(awk -v a="$start" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}')
echo "check of $(grep -c '^ok: ' "$work/check.out") ok lines in $took s (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
awk -v t="$took" 'BEGIN {printf "ratio check_10s %.2f\n", 10 / t}'

command -v nginx > /dev/null || exit 0
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true; pids=()
chmod -R a+rX "$work"
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/nginx.err;
events {}
http {
  log_format c '\$connection \$server_protocol';
  server {
    listen 127.0.0.1:47843 ssl http2;
    ssl_certificate $build/testsite/server.pem;
    ssl_certificate_key $build/testsite/server.key;
    root $work/site;
    access_log $work/nginx.log c;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
until curl -sk -o /dev/null https://localhost:47843/updates.json; do sleep 0.1; done
: > "$work/nginx.log"
start=$(now)
"$check" --check https://localhost:47843 > "$work/check.out" || { tail -5 "$work/check.out"; exit 1; }
took=$(awk -v a="$start" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}')
echo "check over HTTP/2 (nginx): $(wc -l < "$work/nginx.log") requests on $(cut -d' ' -f1 "$work/nginx.log" | sort -u | wc -l) connection(s), $(cut -d' ' -f2 "$work/nginx.log" | sort -u | tr '\n' ' ')in $took s (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
awk -v t="$took" 'BEGIN {printf "ratio check_http2_10s %.2f\n", 10 / t}'
