#!/usr/bin/env bash
# The part of the benchmark that runs inside the private mount, network and process namespaces
# that scripts/benchmark.sh creates. It stands up the HTTPS stand-in for the release host on
# 127.0.0.1:443 and the asset host on 127.0.0.3:443 (nginx, a certificate chain made for the run,
# our own /etc/hosts and CA bundle bind-mounted over the system's), then downloads every file with every tool, round by
# round, and appends one line per download to $BENCH_RESULTS. The modes in $BENCH_MODES:
#   loopback  the asset host as fast as loopback allows, one file per size in $BENCH_SIZES;
#   capped    nginx caps every connection at $BENCH_CAPPED_RATE (nginx's limit_rate), as a distant
#             host gives each TCP connection a small share of the line;
#   flaky     the asset host is the tests' stand-in server on port 4443, which cuts every
#             connection after $BENCH_FLAKY_CUT_MIB MiB of body and honours ranges with an ETag;
#   matrix    every rate in $BENCH_MATRIX_RATES (per connection) by every size in
#             $BENCH_MATRIX_SIZES by every round trip in $BENCH_MATRIX_RTTS, through the delay line;
#   silent    capped at $BENCH_SILENT_RATE, one of the connections goes silent after
#             $BENCH_SILENT_AFTER_KB KiB of answer (the delay line's --silent-after).
# The loopback and capped hosts are served through the delay line too when $BENCH_RTT is not 0.
# scripts/bench/settings.sh defines every BENCH_ setting.
#
# Everything it creates lives in a tmpfs mounted here; the tmpfs, the bind mounts and nginx all
# end with the namespaces. Exits non-zero if the stand-in cannot be set up or any download is
# missing, short or different from the served file.
set -euo pipefail

: "${BENCH_SIZES:?}" "${BENCH_ROUNDS:?}" "${BENCH_UPDATER:?}" "${BENCH_MEASURE:?}"
: "${BENCH_RESULTS:?}" "${BENCH_LOGS:?}" "${BENCH_HTTP2:?}" "${BENCH_PIN:?}" "${BENCH_MODES:?}"
: "${BENCH_CAPPED_MIB:?}" "${BENCH_CAPPED_RATE:?}" "${BENCH_CAPPED_ROUNDS:?}" "${BENCH_FLAKY_MIB:?}"
: "${BENCH_FLAKY_CUT_MIB:?}" "${BENCH_FLAKY_ROUNDS:?}" "${BENCH_STAND_IN?}" "${BENCH_RTT:?}"
: "${BENCH_MATRIX_RATES:?}" "${BENCH_MATRIX_SIZES:?}" "${BENCH_MATRIX_RTTS:?}"
: "${BENCH_MATRIX_ROUNDS:?}" "${BENCH_MATRIX_TOOLS:?}" "${BENCH_SILENT_MIB:?}"
: "${BENCH_SILENT_RATE:?}" "${BENCH_SILENT_AFTER_KB:?}" "${BENCH_SILENT_NTH:?}"
: "${BENCH_SILENT_RTT:?}" "${BENCH_SILENT_ROUNDS:?}" "${BENCH_SILENT_TOOLS:?}"
: "${BENCH_DELAY_LINE:?}" "${BENCH_QUIET_BUDGET:?}" "${BENCH_TOOLS:?}"

log() { printf '[bench] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

has_mode() { [[ " $BENCH_MODES " == *" $1 "* ]]; }

# The namespace's own root of scratch space: the served files and every download live in RAM.
# Builds of the same size share their bytes (see make_file).
all_sizes=""
has_mode loopback && all_sizes=$BENCH_SIZES
has_mode capped && all_sizes+=" $BENCH_CAPPED_MIB"
has_mode flaky && all_sizes+=" $BENCH_FLAKY_MIB"
has_mode matrix && all_sizes+=" $BENCH_MATRIX_SIZES"
has_mode silent && all_sizes+=" $BENCH_SILENT_MIB"
max_mib=0
sum_mib=0
for s in $(printf '%s\n' $all_sizes | sort -un); do
  sum_mib=$((sum_mib + s))
  ((s > max_mib)) && max_mib=$s
done
W=${BENCH_MOUNT:?}
mount -t tmpfs -o "size=$((sum_mib + 2 * max_mib + 128))m,mode=0755" tollivane-bench "$W"
mkdir -p "$W/pki" "$W/nginx" "$W/www" "$W/in" "$W/out" "$W/logs" "$W/api"

stop_nginx() {
  if [[ -s $W/nginx/nginx.pid ]]; then
    local pid
    pid=$(cat "$W/nginx/nginx.pid")
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}
disk_dir=""
flaky_pid=""
delay_pid=""
# Ends the delay lines (one in front of each address), which have then logged every connection
# they relayed.
stop_delay_line() {
  [[ -n $delay_pid ]] || return 0
  local pid
  for pid in $delay_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $delay_pid; do wait "$pid" 2>/dev/null || true; done
  delay_pid=""
  cat "$W"/delay-line-*.log >>"$W/logs/delay-line.log" 2>/dev/null || true
}
# Ends the flaky host, which then writes its log of requests.
stop_flaky_host() {
  [[ -n $flaky_pid ]] || return 0
  kill -TERM "$flaky_pid" 2>/dev/null || true
  wait "$flaky_pid" 2>/dev/null || true
  flaky_pid=""
}
cleanup() {
  local rc=$?
  stop_flaky_host
  stop_delay_line
  stop_nginx
  [[ -z $disk_dir ]] || rm -rf "${disk_dir:?}"/*
  cp "$W"/logs/*.out "$BENCH_LOGS/" 2>/dev/null || true
  cp "$W/nginx/access.log" "$BENCH_LOGS/nginx-access.log" 2>/dev/null || true
  cp "$W/served.log" "$BENCH_LOGS/served.log" 2>/dev/null || true
  cp "$W/nginx/error.log" "$BENCH_LOGS/nginx-error.log" 2>/dev/null || true
  cp "$W/logs/delay-line.log" "$BENCH_LOGS/delay-line.log" 2>/dev/null || true
  umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
  umount /etc/hosts 2>/dev/null || true
  umount "$W" 2>/dev/null || true
  exit "$rc"
}
trap cleanup EXIT

ip link set lo up

# The tests' certificate chain (a root, an intermediate and a leaf for both host names), made
# fresh for each run.
log "making the certificate chain"
sh "$(cd "$(dirname "$0")/../.." && pwd)/tests/support/make-certs.sh" "$W/pki" >/dev/null 2>&1 ||
  die "openssl could not make the certificate chain"
chmod 0644 "$W/pki"/*.pem

# Name resolution and trust as the programs see them, in this mount namespace only.
sh "$(cd "$(dirname "$0")/../.." && pwd)/tests/support/stand-in-hosts.sh" "$W/pki/ca.pem" "$W" ||
  die "could not point the hosts at the stand-in"
# The asset host has an address of its own, as on the real service, where the release host and
# the asset host are different machines: no client can carry the build over a connection it
# opened to the release host. (The file is rewritten in place: the bind mount holds its inode.)
asset_ip=127.0.0.3
printf '%s\n' '127.0.0.1 localhost github.com api.github.com' "$asset_ip objects.githubusercontent.com" \
  '::1 localhost' >"$W/hosts"

# One random file per size, each mode's build published as its own version: 101, 102, ... for
# the loopback sizes, 201 for the capped host, 301 for the flaky one, 401, 402, ... for the
# matrix's cells and 501 for the silent connection's. Builds of the same size are links to the
# same bytes.
log "making the files: $all_sizes MiB"
declare -A version_of
# The API's record of each release names the build's size and SHA-256, as the service publishes
# them, so the updater checks every download it finishes against them. The same file is also
# published as version +50 (a link) with no record, as a build uploaded before the service gave
# digests: the updater then goes without the check (tool updater-nodigest), which shows its cost.
publish() {
  local version=$1 file=$2 digest
  digest=$(sha256sum "$file" | cut -d' ' -f1)
  printf '{"tag_name":"v%s","draft":false,"assets":[{"name":"Tollivane.jar","size":%s,"digest":"sha256:%s"}]}\n' \
    "$version" "$(stat -L -c %s "$file")" "$digest" >"$W/api/v$version"
}
# The query of a signed asset address, as the real service's redirects carry.
asset_query='X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=300&response-content-disposition=attachment%3B%20filename%3DTollivane.jar&response-content-type=application%2Foctet-stream'
# The release host's redirects for the builds served from a folder of their own (a rate's
# folder, where nginx paces every connection), as nginx locations; the rest take the default one.
release_routes=""
declare -A rates_served rate_of
# make_file KEY VERSION MIB [RATE]: publishes a build of MIB MiB as VERSION (and VERSION+50), the
# build in the mode and cell KEY; with RATE from the folder that is paced at that rate.
make_file() {
  local key=$1 version=$2 mib=$3 rate=${4:-} v
  version_of[$key]=$version
  [[ -f $W/www/random-$mib ]] || head -c "$((mib * 1024 * 1024))" /dev/urandom >"$W/www/random-$mib"
  ln -s "random-$mib" "$W/www/Tollivane-v$version.jar"
  printf '%s\n' "$version" >"$W/in/version-$version"
  publish "$version" "$W/www/Tollivane-v$version.jar"
  ln -s "random-$mib" "$W/www/Tollivane-v$((version + 50)).jar"
  printf '%s\n' "$((version + 50))" >"$W/in/version-$((version + 50))"
  [[ -n $rate ]] || return 0
  rate_of[$version]=$rate
  rate_of[$((version + 50))]=$rate
  rates_served[$rate]=1
  for v in "$version" "$((version + 50))"; do
    release_routes+="
    location = /Kestro/Tollivane/releases/download/v$v/Tollivane.jar {
      return 302 \"https://objects.githubusercontent.com/github-production-release-asset/rate-$rate/Tollivane-v$v.jar?$asset_query\";
    }"
  done
}
v=100
if has_mode loopback; then
  for s in $BENCH_SIZES; do
    v=$((v + 1))
    make_file "loopback $s" "$v" "$s"
  done
fi
has_mode capped && make_file "capped $BENCH_CAPPED_MIB" 201 "$BENCH_CAPPED_MIB" "$BENCH_CAPPED_RATE"
has_mode flaky && make_file "flaky $BENCH_FLAKY_MIB" 301 "$BENCH_FLAKY_MIB"
v=400
if has_mode matrix; then
  for s in $BENCH_MATRIX_SIZES; do
    for r in $BENCH_MATRIX_RATES; do
      v=$((v + 1))
      make_file "matrix $s $r" "$v" "$s" "$r"
    done
  done
fi
has_mode silent && make_file "silent $BENCH_SILENT_MIB" 501 "$BENCH_SILENT_MIB" "$BENCH_SILENT_RATE"
chmod 0644 "$W"/www/* "$W"/api/*

# The release host answers with a redirect to a signed-looking asset address, as the real
# service does; the asset host serves the files from the tmpfs. A paced build comes from a
# folder of the asset host where nginx paces every request at that folder's rate; the flaky build
# from the stand-in server on port 4443 (started for each download, see start_flaky_host).
http2=""
((BENCH_HTTP2)) && http2=" http2"
affinity=""
((BENCH_PIN)) && affinity="worker_cpu_affinity 01;"
flaky_path="/github-production-release-asset/Tollivane-v301.jar?$asset_query"
rate_folders=""
for r in "${!rates_served[@]}"; do
  rate_folders+="
    location /github-production-release-asset/rate-$r/ {
      alias $W/www/;
      limit_rate $r;
    }"
done
# Writes nginx's configuration with every host listening on port 443 of each address in $1.
write_nginx_conf() {
  local address listen=""
  for address in $1; do listen+=$'\n'"    listen $address:443 ssl$http2;"; done
  cat >"$W/nginx/nginx.conf" <<EOF
worker_processes 1;
$affinity
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log warn;
events { worker_connections 64; }
http {
  # What the asset host sent for each request, summed per download (served_bytes), and on which
  # connection: the connections and TLS handshakes of a download are counted from it.
  log_format bench '\$host \$status \$body_bytes_sent "\$request" "\$http_range" \$connection \$connection_requests \$ssl_session_reused';
  access_log $W/nginx/access.log bench;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  # Without kernel TLS nginx reads the file into these buffers and encrypts from them: large
  # buffers mean few read calls, and full 16 KiB TLS records keep the per-record cost low.
  output_buffers 4 1m;
  ssl_buffer_size 16k;
  http2_chunk_size 16k;
  http2_body_preread_size 64k;
  keepalive_timeout 30s;
  ssl_protocols TLSv1.2 TLSv1.3;
  # AES-128-GCM first, as large public services negotiate it: the cheapest suite to encrypt, so
  # the server is less often the limit on two CPUs.
  ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256;
  ssl_conf_command Options ServerPreference;
  ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305;
  ssl_prefer_server_ciphers on;
  ssl_certificate $W/pki/server.pem;
  ssl_certificate_key $W/pki/server.key;
  client_body_temp_path $W/nginx/body;

  server {$listen
    server_name github.com;$release_routes
    location = /Kestro/Tollivane/releases/download/v301/Tollivane.jar {
      return 302 "https://objects.githubusercontent.com:4443$flaky_path";
    }
    location ~ ^/Kestro/Tollivane/releases/download/v([0-9]+)/Tollivane\\.jar\$ {
      return 302 "https://objects.githubusercontent.com/github-production-release-asset/Tollivane-v\$1.jar?$asset_query";
    }
    location / { return 404; }
  }
  server {$listen
    server_name api.github.com;
    location /repos/Kestro/Tollivane/releases/tags/ {
      alias $W/api/;
      default_type application/json;
    }
    location / { return 404; }
  }
  server {$listen
    server_name objects.githubusercontent.com;
    # Static files carry an ETag and Accept-Ranges, and answer ranges: all the updater needs to
    # fetch a large build over several connections.$rate_folders
    location /github-production-release-asset/ { alias $W/www/; }
    location / { return 404; }
  }
}
EOF
}

# Where nginx listens now: 127.0.0.1 and the asset host's address, where the names point, or
# 127.0.0.2 behind the delay lines.
nginx_address=""
worker_pid=""
current_rtt=0
start_nginx() {
  stop_nginx
  rm -f "$W/nginx/nginx.pid"
  write_nginx_conf "$1"
  log "starting nginx on $1:443"
  nginx -e "$W/nginx/error.log" -p "$W/nginx" -c "$W/nginx/nginx.conf" ||
    die "nginx did not start: $(cat "$W/nginx/error.log" 2>/dev/null)"
  for _ in $(seq 50); do [[ -s $W/nginx/nginx.pid ]] && break; sleep 0.1; done
  nginx_address=$1
  worker_pid=""
  for _ in $(seq 50); do
    worker_pid=$(pgrep -P "$(cat "$W/nginx/nginx.pid")" | head -n 1) && break
    sleep 0.1
  done
  [[ -n $worker_pid ]] || die "nginx started no worker"
}

# serve RTT [DELAY_LINE_OPTION...]: with no round trip and no options, nginx answers on
# 127.0.0.1:443 and the asset host's address itself; otherwise nginx moves to 127.0.0.2 and a
# delay line in front of each address relays it there, adding RTT ms to every round trip (and
# applying the options).
serve() {
  local rtt=$1 from
  shift
  stop_delay_line
  current_rtt=$rtt
  if ((rtt == 0 && $# == 0)); then
    [[ $nginx_address == "127.0.0.1 $asset_ip" ]] || start_nginx "127.0.0.1 $asset_ip"
    return 0
  fi
  [[ $nginx_address == 127.0.0.2 ]] || start_nginx 127.0.0.2
  for from in 127.0.0.1 "$asset_ip"; do
    : >"$W/delay-line-$from.log"
    "${server_pin[@]}" "$BENCH_DELAY_LINE" --rtt "$rtt" "$@" --log "$W/delay-line-$from.log" \
      "$from" 443 127.0.0.2 443 >"$W/delay-line-$from.out" 2>>"$W/logs/delay-line.err" &
    delay_pid+=" $!"
  done
  for from in 127.0.0.1 "$asset_ip"; do
    for _ in $(seq 50); do grep -qx listening "$W/delay-line-$from.out" && continue 2; sleep 0.1; done
    die "the delay line did not start: $(cat "$W/logs/delay-line.err")"
  done
}
# A rate as nginx writes it (2m, 512k) in bytes a second.
bytes_of() {
  local number=${1%[km]}
  case $1 in
    *m) echo $((number * 1024 * 1024)) ;;
    *k) echo $((number * 1024)) ;;
    *) echo "$number" ;;
  esac
}
# Clients run on the CPU that nginx does not use, so the two never wait for each other's core.
pin=()
server_pin=()
((BENCH_PIN)) && pin=(taskset -c 1) && server_pin=(taskset -c 0)
serve "$BENCH_RTT"

# Busy CPU time of the whole machine so far, in milliseconds: what other processes used during a
# download is that minus the client's and the server's share.
machine_busy_ms() {
  local user nice system rest
  read -r _ user nice system _ _ rest </proc/stat
  local -a more
  read -r -a more <<<"$rest"
  echo $(((user + nice + system + more[0] + more[1] + more[2]) * 1000 / $(getconf CLK_TCK)))
}

# Waits, within a budget for the whole run, until the machine is nearly idle, so that a build or
# test running beside the benchmark does not land in one tool's figures and not in another's.
quiet_budget_s=$BENCH_QUIET_BUDGET
wait_quiet() {
  local before after waited=0
  while ((quiet_budget_s > 0)); do
    before=$(machine_busy_ms)
    sleep 0.5
    after=$(machine_busy_ms)
    # Below 10 % of one CPU over the half second counts as quiet.
    ((after - before <= 50)) && break
    ((waited++ == 0)) && log "waiting for other processes to settle ($((after - before)) ms busy in 0.5 s)"
    quiet_budget_s=$((quiet_budget_s - 1))
    ((quiet_budget_s > 0)) || log "no more waiting for quiet: figures may include others' load"
  done
}

url_of() { printf 'https://github.com/Kestro/Tollivane/releases/download/v%s/Tollivane.jar' "$1"; }

# The chain, the names and the redirect must work before anything is timed.
check_version=""
has_mode silent && check_version=501
has_mode matrix && check_version=401
has_mode capped && check_version=201
has_mode loopback && check_version=101
if [[ -n $check_version ]]; then
  curl -fsSL -o /dev/null -r 0-0 "$(url_of "$check_version")" ||
    die "the stand-in does not answer over HTTPS: $(curl -sSL -o /dev/null -r 0-0 "$(url_of "$check_version")" 2>&1)"
  log "stand-in answers: $(curl -sS -o /dev/null -w '%{http_code} -> %{redirect_url}' \
    "$(url_of "$check_version")" | cut -c1-90)..."
  log "TLS as curl sees it: $(curl -sSv -o /dev/null -r 0-0 "$(url_of "$check_version")" 2>&1 |
    grep -m1 -o 'SSL connection using .*')"
fi

# The check must be live before anything is timed: a build whose published digest is wrong is
# refused (after one more try from the start). Version 199 is the first loopback build with such a
# record.
if has_mode loopback; then
  ln -s Tollivane-v101.jar "$W/www/Tollivane-v199.jar"
  sed -e 's/"sha256:[0-9a-f]*"/"sha256:'"$(printf '0%.0s' {1..64})"'"/' \
    -e 's/"tag_name":"v101"/"tag_name":"v199"/' "$W/api/v101" >"$W/api/v199"
  chmod 0644 "$W/api/v199"
  printf '199\n' >"$W/in/version-199"
  mkdir -p "$W/out/check/jre"
  if (cd "$W/out/check" && "$BENCH_UPDATER" <"$W/in/version-199" >"$W/logs/digest-check.out" 2>&1); then
    die "the updater took a build whose published SHA-256 is wrong (output in $BENCH_LOGS/digest-check.out)"
  fi
  [[ ! -e $W/out/check/jre/desktop.jar ]] || die "the updater kept a build whose published SHA-256 is wrong"
  rm -rf "$W/out/check"
  log "the updater refuses a build whose published SHA-256 is wrong: the check is live"
fi

# The flaky asset host: the tests' stand-in server, fresh for each download so that its log of
# requests (path, status, range, If-Range, body bytes sent) is that download's alone. It holds the file in memory,
# honours ranges with a strong ETag, and closes every connection after the cut without a TLS
# close_notify, as a broken link does.
start_flaky_host() {
  [[ -n $BENCH_STAND_IN ]] || die "no stand-in server program for the flaky host"
  printf '%s 200 body=%s ranges etag="flaky-v301" cut=%s\n' "$flaky_path" \
    "$W/www/Tollivane-v301.jar" "$((BENCH_FLAKY_CUT_MIB * 1024 * 1024))" >"$W/flaky-routes"
  rm -f "$W/flaky-requests.log"
  coproc flaky {
    exec "${server_pin[@]}" "$BENCH_STAND_IN" --log "$W/flaky-requests.log" --address "$asset_ip" \
      "$W/pki/server.pem" "$W/pki/server.key" 4443 "$W/flaky-routes" 2>"$W/logs/flaky-host.err"
  }
  flaky_pid=$flaky_PID
  local state=""
  read -r -t 30 state <&"${flaky[0]}" || true
  [[ $state == listening ]] || die "the flaky host did not start: $(cat "$W/logs/flaky-host.err")"
}

# CPU time the servers have used so far, in milliseconds (10 ms steps): whether the server kept up
# is part of reading the figures. The nginx worker, and the flaky host and the delay line while
# they run.
server_cpu_ms() {
  local stat total=0 pid
  for pid in "$worker_pid" $flaky_pid $delay_pid; do
    read -r -a stat <"/proc/$pid/stat" || continue
    total=$((total + stat[13] + stat[14]))
  done
  echo $((total * 1000 / $(getconf CLK_TCK)))
}

# What the hosts did for the download that just ended, as "served_bytes=... asset_requests=...
# asset_connections=... connections=... resumed=...": the body bytes the asset host sent, its
# requests and the connections that carried them, every host's connections (each one a TLS handshake) and how many of
# those resumed an earlier TLS session. From nginx's access log, which was emptied before the
# download, and for the flaky host from its own log of requests (it closes every connection after
# one answer, and resumes no session). nginx logs a request the client abandoned once it notices, a
# moment after the client ended; the log is read until it stays the same for a tenth of a second.
host_counts() {
  local mode=$1 counts last="" tries=0 flaky_log=/dev/null
  [[ $mode == flaky ]] && flaky_log=$W/flaky-requests.log
  while :; do
    counts=$(awk -v asset=objects.githubusercontent.com '
      FILENAME != "-" { served += $5; requests++; asset_connections++; connections++; next }
      {
        if (!($(NF - 2) in seen)) {
          seen[$(NF - 2)] = 1
          connections++
          if ($NF == "r") resumed++
        }
        # The connections to the asset host, at an address of its own: none is shared.
        if ($1 == asset && !($(NF - 2) in asset_seen)) {
          asset_seen[$(NF - 2)] = 1
          asset_connections++
        }
        if ($1 == asset) { served += $3; requests++ }
      }
      END {
        printf "served_bytes=%d asset_requests=%d asset_connections=%d connections=%d resumed=%d",
               served, requests, asset_connections, connections, resumed
      }' - "$flaky_log" <"$W/nginx/access.log")
    [[ $counts == "$last" || ++tries -gt 20 ]] && break
    last=$counts
    sleep 0.1
  done
  printf '%s' "$counts"
}

mkdir -p "$W/out/updater/jre"
# run_one MODE SIZE TOOL ROUND [RATE]: runs one download of the build of SIZE MiB in MODE (and
# the matrix's cell of that RATE) by TOOL, and checks what it wrote.
run_one() {
  local mode=$1 size=$2 tool=$3 round=$4 rate=${5:-}
  local version=${version_of[$mode $size${rate:+ $rate}]}
  local url target tty=()
  url=$(url_of "$version")
  local cmd=()
  case $tool in
    updater)
      target=$W/out/updater/jre/desktop.jar
      cmd=(-d "$W/out/updater" -- "${pin[@]}" "$BENCH_UPDATER") ;;
    updater-nodigest)
      # The same build under a version whose release has no digest: no check.
      version=$((version + 50))
      target=$W/out/updater/jre/desktop.jar
      cmd=(-d "$W/out/updater" -- "${pin[@]}" "$BENCH_UPDATER") ;;
    updater-pty)
      target=$W/out/updater/jre/desktop.jar
      tty=(-t)
      cmd=(-d "$W/out/updater" -- "${pin[@]}" "$BENCH_UPDATER") ;;
    curl)
      target=$W/out/curl.jar
      cmd=(-- "${pin[@]}" curl -fL -o "$target" "$url") ;;
    wget)
      target=$W/out/wget.jar
      cmd=(-- "${pin[@]}" wget -O "$target" "$url") ;;
    aria2c)
      # Four connections, parts of at least 1 MiB. The stand-in's root is named as the one to
      # trust, and names are looked up through the system (which reads the hosts file mounted
      # here): aria2c's own resolver finds no address for them inside the namespaces.
      target=$W/out/aria2c.jar
      cmd=(-- "${pin[@]}" aria2c -x4 -s4 -k1M --ca-certificate=/etc/ssl/certs/ca-certificates.crt
        --async-dns=false -d "$W/out" -o aria2c.jar "$url") ;;
    updater-disk)
      target=$disk_dir/jre/desktop.jar
      cmd=(-d "$disk_dir" -- "${pin[@]}" "$BENCH_UPDATER") ;;
    curl-disk)
      target=$disk_dir/curl.jar
      cmd=(-- "${pin[@]}" curl -fL -o "$target" "$url") ;;
    limit)
      target=""
      cmd=(-- "${pin[@]}" curl -fL -o /dev/null "$url") ;;
    *)
      [[ -n ${extra_updater[$tool]:-} ]] || die "unknown tool $tool"
      # A name ending in -nodigest: under the loopback version that has no digest, as above.
      [[ $tool != *-nodigest ]] || version=$((version + 50))
      mkdir -p "$W/out/$tool/jre"
      target=$W/out/$tool/jre/desktop.jar
      cmd=(-d "$W/out/$tool" -- "${pin[@]}" "${extra_updater[$tool]}") ;;
  esac
  rm -f "$W"/out/*.jar "$W"/out/*.aria2 "$W"/out/*/jre/*
  [[ -z $disk_dir ]] || rm -f "$disk_dir/curl.jar" "$disk_dir"/jre/*
  local out=$W/logs/$mode-$tool-$size.out line server_before busy_before server client counts
  [[ $mode == flaky ]] && start_flaky_host
  # The matrix's and the silent host's rate holds per connection in the delay line (nginx's
  # limit_rate in front of it keeps nginx from writing far ahead); a fresh delay line for each
  # download, so that the silent connection is the Nth of this download.
  case $mode in
    matrix) serve "$current_rtt" --rate "$(bytes_of "$rate")" ;;
    silent)
      serve "$current_rtt" --rate "$(bytes_of "$BENCH_SILENT_RATE")" \
        --silent-after "$((BENCH_SILENT_AFTER_KB * 1024))" --silent-nth "$BENCH_SILENT_NTH" ;;
  esac
  wait_quiet
  # Writes and frees as much memory as the download will need, untimed, just before it: this
  # virtual machine hands freed memory back to its host after a few seconds, and taking it back
  # costs the next writer a fault per page. Warm pages make every tool pay the same for its
  # writes, so the figures show what the tools do rather than when the host last reclaimed.
  if [[ $tool == *-disk ]]; then
    # Whatever an earlier run left to write back must not land in this one's time.
    sync
  elif [[ -n $target ]]; then
    head -c "$((size * 1024 * 1024 + 8 * 1024 * 1024))" /dev/zero >"$W/out/warm"
    rm -f "$W/out/warm"
  fi
  : >"$W/nginx/access.log"
  server_before=$(server_cpu_ms)
  busy_before=$(machine_busy_ms)
  line=$("$BENCH_MEASURE" "${tty[@]}" -i "$W/in/version-$version" -o "$out" "${cmd[@]}") ||
    die "could not run $tool"
  server=$(($(server_cpu_ms) - server_before))
  client=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^(user|sys)_ms=/) { sub(/^[a-z]+_ms=/, "", $i); t += $i } }
                END { printf "%d", t }' <<<"$line")
  [[ $mode == flaky ]] && stop_flaky_host
  counts=$(host_counts "$mode")
  {
    printf '== round %s, %s, %s MiB, %s, rate %s, round trip %s ms\n' "$round" "$mode" "$size" \
      "$tool" "${rate_of[$version]:--}" "$current_rtt"
    if [[ $mode == flaky ]]; then cat "$W/flaky-requests.log"; else cat "$W/nginx/access.log"; fi
  } >>"$W/served.log"
  printf '%s\t%s\t%s\t%s\t%s server_ms=%s others_ms=%s %s rate=%s rtt_ms=%s\n' "$round" "$mode" \
    "$size" "$tool" "$line" "$server" "$(($(machine_busy_ms) - busy_before - server - client))" \
    "$counts" "${rate_of[$version]:--}" "$current_rtt" >>"$BENCH_RESULTS"
  local status=${line##*status=}
  status=${status%% *}
  if [[ $status != 0 ]]; then
    # Against the flaky and the silent host the other tools are run as plainly as elsewhere, and
    # what they do is the finding; the updater must come through.
    if [[ ($mode == flaky || $mode == silent) && $target != */jre/desktop.jar ]]; then
      log "$tool exited $status against the $mode host (recorded; output in $BENCH_LOGS/$mode-$tool-$size.out)"
      return 0
    fi
    die "$tool exited $status for $size MiB, $mode (output in $BENCH_LOGS/$mode-$tool-$size.out)"
  fi
  if [[ -n $target ]]; then
    [[ -f $target ]] || die "$tool left no file for $size MiB, $mode"
    cmp -s "$target" "$W/www/Tollivane-v$version.jar" ||
      die "$tool wrote a wrong file for $size MiB, $mode ($(stat -c %s "$target") bytes)"
  fi
  if [[ $target == */jre/desktop.jar ]]; then
    local left
    left=$(find "${target%/*}" -mindepth 1 ! -name desktop.jar | head -n 3)
    [[ -z $left ]] || die "updater left files beside desktop.jar: $left"
  fi
}

# --exec: run one command with the stand-in up instead of the rounds, for profiling by hand. It
# finds the files through these variables; the flaky host runs throughout, its log in
# $BENCH_DIR/flaky-requests.log once the command has ended.
if [[ -n ${BENCH_EXEC:-} ]]; then
  export BENCH_DIR=$W BENCH_WORKDIR=$W/out/updater
  for key in "${!version_of[@]}"; do
    if [[ $key == loopback* ]]; then
      export "BENCH_VERSION_${key#* }=${version_of[$key]}"
    else
      export "BENCH_VERSION_${key%% *}=${version_of[$key]}"
    fi
  done
  has_mode flaky && start_flaky_host
  log "running: $BENCH_EXEC"
  log "  BENCH_WORKDIR=$BENCH_WORKDIR; versions: $(for key in "${!version_of[@]}"; do printf '%s MiB=v%s ' "$key" "${version_of[$key]}"; done)"
  rc=0
  bash -c "$BENCH_EXEC" || rc=$?
  stop_flaky_host
  exit "$rc"
fi

read -r -a tools <<<"$BENCH_TOOLS"
# --disk DIR: the updater and curl also write into a real file system, where the updater's wait
# for its data to reach the disk shows (the tmpfs makes that wait free).
if [[ -n ${BENCH_DISK:-} ]]; then
  disk_dir=$BENCH_DISK
  mkdir -p "$disk_dir/jre"
  tools+=(updater-disk curl-disk)
fi
# --also NAME=PATH: more builds of the updater, measured piped like the first one.
declare -A extra_updater
for pair in ${BENCH_ALSO:-}; do
  extra_updater[${pair%%=*}]=${pair#*=}
  tools+=("${pair%%=*}")
done
# The capped and flaky hosts compare the downloaders: no limit row (it would be the same transfer
# as curl's), no terminal or disk variants. The capped host also shows what the check costs where
# the network, not the CPU, is the limit.
shaped_tools=()
for tool in "${tools[@]}"; do
  [[ $tool == limit || $tool == updater-pty || $tool == updater-nodigest || $tool == *-disk ]] ||
    shaped_tools+=("$tool")
done
capped_tools=("${shaped_tools[@]}")
[[ " ${tools[*]} " != *" updater-nodigest "* ]] || capped_tools+=(updater-nodigest)

# run_rounds MODE ROUNDS SIZES RATES TOOL...: ROUNDS rounds of MODE over the SIZES (and the
# matrix's RATES; "" for the other modes) with the TOOLs.
run_rounds() {
  local mode=$1 rounds=$2 sizes=$3 rates=$4 round i s r tool
  shift 4
  local -a list=("$@") order
  log "$mode: $rounds rounds of $sizes MiB${rates:+ at $rates a connection}, round trip" \
    "$current_rtt ms; tools: ${list[*]}"
  for ((round = 1; round <= rounds; round++)); do
    # Each round starts with a different tool, so no tool always runs first or last.
    order=()
    for ((i = 0; i < ${#list[@]}; i++)); do
      order+=("${list[(i + round - 1) % ${#list[@]}]}")
    done
    for r in ${rates:-""}; do
      for s in $sizes; do
        for tool in "${order[@]}"; do
          run_one "$mode" "$s" "$tool" "$round" "$r"
        done
      done
    done
    log "$mode: round $round done"
  done
}

has_mode loopback && run_rounds loopback "$BENCH_ROUNDS" "$BENCH_SIZES" "" "${tools[@]}"
has_mode capped && run_rounds capped "$BENCH_CAPPED_ROUNDS" "$BENCH_CAPPED_MIB" "" "${capped_tools[@]}"
has_mode flaky && run_rounds flaky "$BENCH_FLAKY_ROUNDS" "$BENCH_FLAKY_MIB" "" "${shaped_tools[@]}"
# The matrix and the silent connection compare the updater (and the builds given with --also)
# with the downloaders named in the settings.
read -r -a matrix_tools <<<"$BENCH_MATRIX_TOOLS"
read -r -a silent_tools <<<"$BENCH_SILENT_TOOLS"
matrix_tools+=("${!extra_updater[@]}")
silent_tools+=("${!extra_updater[@]}")
if has_mode matrix; then
  for rtt in $BENCH_MATRIX_RTTS; do
    # Each download starts the delay line with this round trip and its cell's rate (run_one).
    current_rtt=$rtt
    run_rounds matrix "$BENCH_MATRIX_ROUNDS" "$BENCH_MATRIX_SIZES" "$BENCH_MATRIX_RATES" \
      "${matrix_tools[@]}"
  done
fi
if has_mode silent; then
  current_rtt=$BENCH_SILENT_RTT
  run_rounds silent "$BENCH_SILENT_ROUNDS" "$BENCH_SILENT_MIB" "" "${silent_tools[@]}"
fi
exit 0
