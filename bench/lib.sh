# Helpers shared by the peer comparisons (sourced, not run).
#
# A comparison runs the same wrk client against every server of a case in interleaved rounds
# (peer, ours, ours..., then the next round in the opposite order), so a burst of load elsewhere on
# the machine hits both sides of a round alike. Each server's figure is the median over the rounds;
# the ratio is the median of the per-round ratios ours / first server (the peer).
#
# Knobs: BENCH_ROUNDS (default 5) and BENCH_SECONDS (default 2, the length of one wrk run);
# BENCH_PREFIX goes in front of every ratio name.

BENCH_ROUNDS="${BENCH_ROUNDS:-5}"
BENCH_SECONDS="${BENCH_SECONDS:-2}"

# Median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                                  else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# One wrk run; prints "requests/s MB/s". Arguments: threads conns seconds url [lua-script]
wrk_run() {
  local out rps mbs
  out=$(wrk -t"$1" -c"$2" -d"$3"s -H 'Host: 127.0.0.1' ${5:+-s "$5"} "$4" 2>&1)
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "bench: $4 answered with errors:" >&2
    grep 'Non-2xx' <<<"$out" >&2
  fi
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  mbs=$(awk '/^Transfer\/sec/ {v = $2; u = substr(v, length(v) - 1); v = substr(v, 1, length(v) - 2);
             if (u == "GB") v *= 1024; else if (u == "KB") v /= 1024; else if (u != "MB") v /= 1048576;
             print v}' <<<"$out")
  echo "${rps:-0} ${mbs:-0}"
}

# Prints the table's header line.
compare_header() {
  printf '%-18s %-9s %-10s %10s %10s %8s %s\n' case client server "req/s" "MB/s" "x peer" "rounds (x peer)"
}

# compare NAME METRIC THREADS CONNS SCRIPT LABEL=URL...
# The first LABEL=URL is the peer. METRIC is rps or mbs: what the ratio compares (throughput for
# large files, whose few requests per run make requests/s coarse). SCRIPT is a wrk Lua script or
# "-". Prints one table row per server and "ratio NAME_LABEL_tTcC VALUE" lines for every server
# after the first.
compare() {
  local name=$1 metric=$2 threads=$3 conns=$4 script=$5
  shift 5
  local servers=("$@") n=$# i r order
  [ "$script" = - ] && script=""
  local -a rps mbs
  for ((i = 0; i < n; i++)); do rps[i]=""; mbs[i]=""; done
  for ((r = 0; r < BENCH_ROUNDS; r++)); do
    order=()
    for ((i = 0; i < n; i++)); do order+=("$([ $((r % 2)) = 0 ] && echo $i || echo $((n - 1 - i)))"); done
    for i in "${order[@]}"; do
      local entry=${servers[i]}
      read -r a b <<<"$(wrk_run "$threads" "$conns" "$BENCH_SECONDS" "${entry#*=}" "$script")"
      rps[i]+="$a "
      mbs[i]+="$b "
    done
  done
  local peer
  if [ "$metric" = mbs ]; then peer=(${mbs[0]}); else peer=(${rps[0]}); fi
  for ((i = 0; i < n; i++)); do
    local label=${servers[i]%%=*} mine ratios="" ratio="1.000"
    if [ "$metric" = mbs ]; then mine=(${mbs[i]}); else mine=(${rps[i]}); fi
    for ((r = 0; r < BENCH_ROUNDS; r++)); do
      ratios+="$(awk -v a="${mine[r]}" -v b="${peer[r]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}') "
    done
    [ "$i" -gt 0 ] && ratio=$(tr ' ' '\n' <<<"$ratios" | grep . | median)
    printf '%-18s %-9s %-10s %10.0f %10.1f %8.2f %s\n' "$name" "-t$threads -c$conns" "$label" \
      "$(tr ' ' '\n' <<<"${rps[i]}" | grep . | median)" "$(tr ' ' '\n' <<<"${mbs[i]}" | grep . | median)" \
      "$ratio" "$([ "$i" -gt 0 ] && echo "$ratios")"
    [ "$i" -gt 0 ] && echo "ratio ${BENCH_PREFIX:-}${name}_${label}_t${threads}c${conns} $(printf '%.3f' "$ratio")"
  done
  return 0
}

# Waits until every URL answers; fails after about 5 seconds.
wait_for() {
  local url
  for url in "$@"; do
    for _ in $(seq 100); do
      curl -s -o /dev/null "$url" && continue 2
      sleep 0.05
    done
    echo "bench: $url does not answer" >&2
    return 1
  done
}

# An nginx configuration in its best shape for static files: one worker per core, sendfile with
# TCP_NOPUSH, no access log, keep-alive without a request limit. Arguments: dir, then "port root"
# pairs, one server each. Writes dir/nginx.conf.
nginx_conf() {
  local dir=$1
  shift
  {
    cat <<CONF
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  types { text/html html; text/plain txt; application/octet-stream bin; text/javascript js;
          text/css css; application/json json; image/svg+xml svg; image/png png; }
CONF
    while [ $# -ge 2 ]; do
      echo "  server { listen 127.0.0.1:$1; root $2; }"
      shift 2
    done
    echo "}"
  } > "$dir/nginx.conf"
}
