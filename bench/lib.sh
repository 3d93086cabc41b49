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

# One wrk run; prints "requests/s MB/s requests". Arguments: threads conns seconds url [lua-script]
wrk_run() {
  local out rps mbs n
  out=$(wrk -t"$1" -c"$2" -d"$3"s -H 'Host: 127.0.0.1' ${5:+-s "$5"} "$4" 2>&1)
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "bench: $4 answered with errors:" >&2
    grep 'Non-2xx' <<<"$out" >&2
  fi
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  mbs=$(awk '/^Transfer\/sec/ {v = $2; u = substr(v, length(v) - 1); v = substr(v, 1, length(v) - 2);
             if (u == "GB") v *= 1024; else if (u == "KB") v /= 1024; else if (u != "MB") v /= 1048576;
             print v}' <<<"$out")
  n=$(awk '/ requests in / {print $1}' <<<"$out")
  echo "${rps:-0} ${mbs:-0} ${n:-0}"
}

# The processes that hold the listening socket of URL's port (nginx's master and every worker):
# the socket's inode from /proc/net/tcp, then every descriptor that names it.
listen_pids() {
  local port inode
  port=$(sed -E 's#^[a-z]+://[^:/]+:([0-9]+).*#\1#' <<<"$1")
  inode=$(awk -v p="$(printf ':%04X' "$port")" '$4 == "0A" && substr($2, length($2) - 4) == p {print $10; exit}' \
    /proc/net/tcp)
  [ -n "$inode" ] || return 0
  { find /proc/[0-9]*/fd -lname "socket:\[$inode\]" 2>/dev/null || true; } | cut -d/ -f3 | sort -u | tr '\n' ' '
}

# Processor time (clock ticks) and context switches so far of the given processes, every thread
# counted: prints "ticks switches".
proc_costs() {
  local ticks=0 switches=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    ticks=$((ticks + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
    switches=$((switches + $({ cat /proc/"$p"/task/*/status 2>/dev/null || true; } |
      awk '/ctxt_switches/ {s += $2} END {print s + 0}')))
  done
  echo "$ticks $switches"
}

# Prints the table's header line.
compare_header() {
  printf '%-18s %-10s %-10s %10s %10s %8s %8s %8s %s\n' case client server "req/s" "MB/s" "cs/req" "us/req" \
    "x peer" "rounds (x peer)"
}

# compare NAME METRIC THREADS CONNS SCRIPT LABEL=URL...
# The first LABEL=URL is the peer. METRIC is rps or mbs: what the ratio compares (throughput for
# large files, whose few requests per run make requests/s coarse). SCRIPT is a wrk Lua script or
# "-". Prints one table row per server and "ratio NAME_LABEL_tTcC VALUE" lines for every server
# after the first. Beside the throughput, each row shows the server's context switches and
# processor time per request (every process and thread that holds the listening socket; medians).
compare() {
  local name=$1 metric=$2 threads=$3 conns=$4 script=$5
  shift 5
  local servers=("$@") n=$# i r order
  [ "$script" = - ] && script=""
  local -a rps mbs css uss pidsof
  for ((i = 0; i < n; i++)); do
    rps[i]=""; mbs[i]=""; css[i]=""; uss[i]=""
    pidsof[i]=$(listen_pids "${servers[i]#*=}")
  done
  local hz
  hz=$(getconf CLK_TCK)
  for ((r = 0; r < BENCH_ROUNDS; r++)); do
    order=()
    for ((i = 0; i < n; i++)); do order+=("$([ $((r % 2)) = 0 ] && echo $i || echo $((n - 1 - i)))"); done
    for i in "${order[@]}"; do
      local entry=${servers[i]} t0 s0 t1 s1 a b reqs
      read -r t0 s0 <<<"$(proc_costs ${pidsof[i]})"
      read -r a b reqs <<<"$(wrk_run "$threads" "$conns" "$BENCH_SECONDS" "${entry#*=}" "$script")"
      read -r t1 s1 <<<"$(proc_costs ${pidsof[i]})"
      rps[i]+="$a "
      mbs[i]+="$b "
      css[i]+="$(awk -v d=$((s1 - s0)) -v n="$reqs" 'BEGIN {printf "%.3f", (n > 0 ? d / n : 0)}') "
      uss[i]+="$(awk -v d=$((t1 - t0)) -v n="$reqs" -v hz="$hz" 'BEGIN {printf "%.1f", (n > 0 ? d * 1e6 / hz / n : 0)}') "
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
    printf '%-18s %-10s %-10s %10.0f %10.1f %8.3f %8.1f %8.2f %s\n' "$name" "-t$threads -c$conns" "$label" \
      "$(tr ' ' '\n' <<<"${rps[i]}" | grep . | median)" "$(tr ' ' '\n' <<<"${mbs[i]}" | grep . | median)" \
      "$(tr ' ' '\n' <<<"${css[i]}" | grep . | median)" "$(tr ' ' '\n' <<<"${uss[i]}" | grep . | median)" \
      "$ratio" "$([ "$i" -gt 0 ] && echo "$ratios")"
    [ "$i" -gt 0 ] && echo "ratio ${BENCH_PREFIX:-}${name}_${label}_t${threads}c${conns} $(printf '%.3f' "$ratio")"
    # For peer_table: the case, the client, the server, its per-round throughput, its medians of
    # context switches and microseconds a request.
    if [ -n "${BENCH_RESULTS:-}" ]; then
      echo "$name -t$threads/-c$conns $label $(tr ' ' '\n' <<<"${css[i]}" | grep . | median)" \
        "$(tr ' ' '\n' <<<"${uss[i]}" | grep . | median) ${mine[*]}" >> "$BENCH_RESULTS"
    fi
  done
  return 0
}

# peer_table FILE OURS PEERS: from the rows compare wrote to FILE (BENCH_RESULTS), one line per case,
# client and server of OURS (labels, space-separated) with its throughput ratio to each of PEERS
# (the median of the per-round ratios; "-" where that peer did not run the case), then its context
# switches and processor microseconds a request.
peer_table() {
  local file=$1 ours=$2 peers=$3
  [ -s "$file" ] || return 0
  awk -v ours="$ours" -v peers="$peers" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    BEGIN {
      no = split(ours, o, " "); np = split(peers, p, " ")
      printf "%-14s %-10s %-9s", "case", "client", "server"
      for (k = 1; k <= np; k++) printf " %10s", "x " p[k]
      printf " %8s %8s\n", "cs/req", "us/req"
    }
    {
      key = $1 " " $2
      if (!(key in seen)) { seen[key] = 1; keys[++nk] = key }
      row[key, $3] = $0
    }
    END {
      for (q = 1; q <= nk; q++) {
        split(keys[q], kc, " ")
        for (s = 1; s <= no; s++) {
          if (!((keys[q], o[s]) in row)) continue
          nm = split(row[keys[q], o[s]], mine, " ")
          line = sprintf("%-14s %-10s %-9s", kc[1], kc[2], o[s])
          any = 0
          for (k = 1; k <= np; k++) {
            if (!((keys[q], p[k]) in row)) { line = line sprintf(" %10s", "-"); continue }
            split(row[keys[q], p[k]], theirs, " ")
            n = 0
            for (r = 6; r <= nm; r++) if (theirs[r] > 0) { ratio[++n] = mine[r] / theirs[r] }
            if (n == 0) line = line sprintf(" %10s", "-"); else { line = line sprintf(" %10.2f", median(ratio, n)); any = 1 }
          }
          # A case none of the peers ran (ours against ours) has no row here.
          if (any) printf "%s %8.3f %8.1f\n", line, mine[4], mine[5]
        }
      }
    }' "$file"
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
