#!/usr/bin/env bash
# Times the update package download with its digest check against the curl
# tool fetching the same file, both from a real web server (Debian's nginx)
# over loopback HTTPS, in alternating rounds of one run. Run by hand, not in
# CI; it needs about three times the package size free in the temporary
# folder.
#
#   scripts/bench-download.sh [rounds, 7 by default] [package size in MiB, 1024 by default]
#                             [another update_package_perftest to time beside]
#
# The optional program, built elsewhere (say from an older commit, with
# -DZELVORIN_BENCHMARKS=ON), is timed as "other" in the same rounds, for a
# before-and-after comparison; it must trust this build's test authority, so
# give its build folder a copy of build-bench/test-ca/ before building it.
#
# It builds the benchmark program in build-bench/ (Release), which trusts that
# folder's test authority; nginx gets a certificate for 127.0.0.1 from it and
# serves a random package on a free port, with TLS 1.3 and AES-256-GCM only so
# that both clients decrypt alike. Each run removes its output first and
# starts after a sync, so that neither inherits the other's write-back.
# Prints the medians over the rounds; the ratio is the median of the rounds'
# ratios (curl's wall time over ours, each round's pair run back to back).
set -euo pipefail

rounds=${1:-7}
mib=${2:-1024}
other=${3:-}
if [[ -n "$other" ]]; then other=$(realpath "$other"); fi
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-bench

"$repo/scripts/install-deps.sh" bench
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVORIN_BENCHMARKS=ON >&2
cmake --build "$build" -j4 --target update_package_perftest >&2
perftest=$build/bin/update_package_perftest
ca=$build/test-ca/test-ca.pem

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-download.XXXXXX")
nginx_pid=""
stop() {
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM
# nginx's workers run as an unprivileged user when it is started as root.
chmod 755 "$work"
mkdir -p "$work/site" "$work/curl" "$work/ours"

echo "bench-download: making a ${mib} MiB package and a server certificate" >&2
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/site/package.bin"
chmod 644 "$work/site/package.bin"
digest=$(sha256sum "$work/site/package.bin" | cut -d' ' -f1)
size=$(stat -c %s "$work/site/package.bin")
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$ca" -CAkey "$build/test-ca/test-ca.key" \
  -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$work/server.ext" \
  -out "$work/server.pem" 2>/dev/null

# Starts nginx on `port` in the foreground of a background job; fails when
# the port is taken or the server does not answer.
start_nginx() {
  local port=$1
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  log_format bench '\$ssl_protocol \$ssl_cipher \$status \$body_bytes_sent "\$http_user_agent"';
  access_log $work/access.log bench;
  client_body_temp_path $work/tmp-body;
  proxy_temp_path $work/tmp-proxy;
  fastcgi_temp_path $work/tmp-fastcgi;
  uwsgi_temp_path $work/tmp-uwsgi;
  scgi_temp_path $work/tmp-scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384;
    root $work/site;
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    if curl -sf --cacert "$ca" -r 0-0 -o /dev/null "https://127.0.0.1:$port/package.bin"; then
      kill -0 "$nginx_pid" 2>/dev/null && return 0
    fi
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  return 1
}

port=""
for _ in $(seq 10); do
  candidate=$((20000 + RANDOM % 40000))
  if start_nginx "$candidate"; then
    port=$candidate
    break
  fi
done
if [[ -z "$port" ]]; then
  echo "bench-download: nginx did not start; see below" >&2
  cat "$work/error.log" >&2 || true
  exit 1
fi
url=https://127.0.0.1:$port/package.bin

# One timed run: appends "<tool> <wall> <user> <sys> <peak RSS KiB>" to the
# results.
timed() {
  local tool=$1
  shift
  sync
  if ! /usr/bin/time -f "$tool %e %U %S %M" -a -o "$work/results" "$@"; then
    echo "bench-download: $tool failed" >&2
    exit 1
  fi
}
run_curl() {
  rm -f "$work/curl/package.bin"
  timed curl curl -s --fail --http1.1 --tlsv1.3 --cacert "$ca" -o "$work/curl/package.bin" "$url"
  if [[ $(stat -c %s "$work/curl/package.bin") != "$size" ]]; then
    echo "bench-download: curl's file has the wrong size" >&2
    exit 1
  fi
}
# Our download and digest check: `tool` names the line, `program` the build.
run_ours() {
  local tool=$1 program=$2
  rm -rf "$work/ours/runtime"
  (cd "$work/ours" && timed "$tool" "$program" "$url" "$digest")
}
run() {
  case $1 in
    curl) run_curl ;;
    ours) run_ours ours "$perftest" ;;
    other) run_ours other "$other" ;;
  esac
}

tools=(curl ours)
if [[ -n "$other" ]]; then tools+=(other); fi
load=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$rounds"); do
  echo "bench-download: round $round of $rounds" >&2
  # The order turns by one each round, so that a drift of the machine's
  # state favours none of them.
  for i in "${!tools[@]}"; do
    run "${tools[(i + round) % ${#tools[@]}]}"
  done
done

echo "package: $mib MiB from nginx $(nginx -v 2>&1 | cut -d/ -f2) over loopback HTTPS," \
  "$rounds rounds, load average before: $load"
echo "TLS (from nginx's log, requests per client):"
sort "$work/access.log" | uniq -c | sed 's/^/  /'
awk -v mib="$mib" '
  function median(list, n,   sorted, i, j, v) {
    for (i = 1; i <= n; i++) {
      v = list[i]
      for (j = i - 1; j >= 1 && sorted[j] > v; j--) sorted[j + 1] = sorted[j]
      sorted[j + 1] = v
    }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  {
    n[$1]++
    wall[$1, n[$1]] = $2; cpu[$1, n[$1]] = $3 + $4
    user[$1, n[$1]] = $3; sys[$1, n[$1]] = $4
    if ($5 > rss[$1]) rss[$1] = $5
  }
  END {
    label["curl"] = "curl -o file"; label["ours"] = "ours (download+check)"
    label["other"] = "other (download+check)"
    printf "%-22s %8s %8s %8s %8s %8s %12s\n", "", "MiB/s", "wall s", "user s", "sys s", "CPU s",
           "peak RSS MiB"
    count = split("curl ours other", tools, " ")
    for (t = 1; t <= count; t++) {
      if (!n[tools[t]]) continue
      tool = tools[t]
      for (i = 1; i <= n[tool]; i++) {
        w[i] = wall[tool, i]; c[i] = cpu[tool, i]; u[i] = user[tool, i]; s[i] = sys[tool, i]
      }
      mw[tool] = median(w, n[tool]); mc[tool] = median(c, n[tool])
      printf "%-22s %8.1f %8.2f %8.2f %8.2f %8.2f %12.1f\n",
             label[tool], mib / mw[tool], mw[tool],
             median(u, n[tool]), median(s, n[tool]), mc[tool], rss[tool] / 1024
    }
    for (t = 2; t <= count; t++) {
      tool = tools[t]
      if (!n[tool]) continue
      rounds = ""
      for (i = 1; i <= n[tool]; i++) {
        r[i] = wall["curl", i] / wall[tool, i]
        rounds = rounds sprintf(" %.3f", r[i])
      }
      printf "%s/curl throughput ratio, median of rounds: %.3f  (rounds:%s)\n", tool,
             median(r, n[tool]), rounds
      printf "%s/curl CPU time, medians: %.2f\n", tool, mc[tool] / mc["curl"]
    }
  }' "$work/results"
