#!/usr/bin/env bash
# The part of the benchmark that runs inside the private mount, network and process namespaces
# that scripts/benchmark.sh creates. It stands up the HTTPS stand-in for the release host and the
# asset host on 127.0.0.1:443 (nginx, a certificate chain made for the run, our own /etc/hosts and CA
# bundle bind-mounted over the system's), then downloads every file with every tool, round by
# round, and appends one line per download to $BENCH_RESULTS.
#
# Everything it creates lives in a tmpfs mounted here; the tmpfs, the bind mounts and nginx all
# end with the namespaces. Exits non-zero if the stand-in cannot be set up or any download is
# missing, short or different from the served file.
set -euo pipefail

: "${BENCH_SIZES:?}" "${BENCH_ROUNDS:?}" "${BENCH_UPDATER:?}" "${BENCH_MEASURE:?}"
: "${BENCH_RESULTS:?}" "${BENCH_LOGS:?}" "${BENCH_HTTP2:=1}" "${BENCH_PIN:=1}"

log() { printf '[bench] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# The namespace's own root of scratch space: the served files and every download live in RAM.
max_mib=0
sum_mib=0
for s in $BENCH_SIZES; do
  sum_mib=$((sum_mib + s))
  ((s > max_mib)) && max_mib=$s
done
W=${BENCH_MOUNT:?}
mount -t tmpfs -o "size=$((sum_mib + 2 * max_mib + 128))m,mode=0755" tollivane-bench "$W"
mkdir -p "$W/pki" "$W/nginx" "$W/www" "$W/in" "$W/out" "$W/logs"

stop_nginx() {
  if [[ -s $W/nginx/nginx.pid ]]; then
    local pid
    pid=$(cat "$W/nginx/nginx.pid")
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}
disk_dir=""
cleanup() {
  local rc=$?
  stop_nginx
  [[ -z $disk_dir ]] || rm -rf "${disk_dir:?}"/*
  cp "$W"/logs/*.out "$BENCH_LOGS/" 2>/dev/null || true
  cp "$W/nginx/access.log" "$BENCH_LOGS/nginx-access.log" 2>/dev/null || true
  cp "$W/nginx/error.log" "$BENCH_LOGS/nginx-error.log" 2>/dev/null || true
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
printf '127.0.0.1 localhost\n127.0.0.1 github.com objects.githubusercontent.com\n::1 localhost\n' \
  >"$W/hosts"
mount --bind "$W/hosts" /etc/hosts
mount --bind "$W/pki/ca.pem" /etc/ssl/certs/ca-certificates.crt

# One random file per size, each published as its own version: 101, 102, ...
log "making the files: $BENCH_SIZES MiB"
declare -A version_of
v=100
for s in $BENCH_SIZES; do
  v=$((v + 1))
  version_of[$s]=$v
  head -c "$((s * 1024 * 1024))" /dev/urandom >"$W/www/Tollivane-v$v.jar"
  printf '%s\n' "$v" >"$W/in/version-$v"
done
chmod 0644 "$W"/www/*

# The release host answers with a redirect to a signed-looking asset address, as the real
# service does; the asset host serves the files from the tmpfs.
http2=""
((BENCH_HTTP2)) && http2=" http2"
affinity=""
((BENCH_PIN)) && affinity="worker_cpu_affinity 01;"
cat >"$W/nginx/nginx.conf" <<EOF
worker_processes 1;
$affinity
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log $W/nginx/access.log;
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

  server {
    listen 127.0.0.1:443 ssl$http2;
    server_name github.com;
    location ~ ^/Kestro/Tollivane/releases/download/v([0-9]+)/Tollivane\\.jar\$ {
      return 302 "https://objects.githubusercontent.com/github-production-release-asset/Tollivane-v\$1.jar?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=300&response-content-disposition=attachment%3B%20filename%3DTollivane.jar&response-content-type=application%2Foctet-stream";
    }
    location / { return 404; }
  }
  server {
    listen 127.0.0.1:443 ssl$http2;
    server_name objects.githubusercontent.com;
    location /github-production-release-asset/ { alias $W/www/; }
    location / { return 404; }
  }
}
EOF
log "starting nginx on 127.0.0.1:443"
nginx -e "$W/nginx/error.log" -p "$W/nginx" -c "$W/nginx/nginx.conf" ||
  die "nginx did not start: $(cat "$W/nginx/error.log" 2>/dev/null)"
for _ in $(seq 50); do [[ -s $W/nginx/nginx.pid ]] && break; sleep 0.1; done

# CPU time the nginx worker has used so far, in milliseconds (10 ms steps): whether the server
# kept up is part of reading the figures.
worker_pid=$(pgrep -P "$(cat "$W/nginx/nginx.pid")" | head -n 1)
server_cpu_ms() {
  local stat
  read -r -a stat <"/proc/$worker_pid/stat"
  echo $(((stat[13] + stat[14]) * 1000 / $(getconf CLK_TCK)))
}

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
quiet_budget_s=${BENCH_QUIET_BUDGET:-120}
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
first_size=${BENCH_SIZES%% *}
curl -fsSL -o /dev/null "$(url_of "${version_of[$first_size]}")" ||
  die "the stand-in does not answer over HTTPS: $(curl -sSL -o /dev/null "$(url_of "${version_of[$first_size]}")" 2>&1)"
log "stand-in answers: $(curl -sS -o /dev/null -w '%{http_code} -> %{redirect_url}' \
  "$(url_of "${version_of[$first_size]}")" | cut -c1-90)..."
log "TLS as curl sees it: $(curl -sSv -o /dev/null "$(url_of "${version_of[$first_size]}")" 2>&1 |
  grep -m1 -o 'SSL connection using .*')"

# Clients run on the CPU that nginx does not use, so the two never wait for each other's core.
pin=()
((BENCH_PIN)) && pin=(taskset -c 1)

mkdir -p "$W/out/updater/jre"
# Runs one download of version $2 (size $1 MiB) by tool $3 and checks what it wrote.
run_one() {
  local size=$1 version=$2 tool=$3 round=$4
  local url target mode=()
  url=$(url_of "$version")
  local cmd=()
  case $tool in
    updater)
      target=$W/out/updater/jre/desktop.jar
      cmd=(-d "$W/out/updater" -- "${pin[@]}" "$BENCH_UPDATER") ;;
    updater-pty)
      target=$W/out/updater/jre/desktop.jar
      mode=(-t)
      cmd=(-d "$W/out/updater" -- "${pin[@]}" "$BENCH_UPDATER") ;;
    curl)
      target=$W/out/curl.jar
      cmd=(-- "${pin[@]}" curl -fL -o "$target" "$url") ;;
    wget)
      target=$W/out/wget.jar
      cmd=(-- "${pin[@]}" wget -O "$target" "$url") ;;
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
      mkdir -p "$W/out/$tool/jre"
      target=$W/out/$tool/jre/desktop.jar
      cmd=(-d "$W/out/$tool" -- "${pin[@]}" "${extra_updater[$tool]}") ;;
  esac
  rm -f "$W/out/curl.jar" "$W/out/wget.jar" "$W"/out/*/jre/*
  [[ -z $disk_dir ]] || rm -f "$disk_dir/curl.jar" "$disk_dir"/jre/*
  local out=$W/logs/$tool-$size.out line server_before busy_before server client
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
  server_before=$(server_cpu_ms)
  busy_before=$(machine_busy_ms)
  line=$("$BENCH_MEASURE" "${mode[@]}" -i "$W/in/version-$version" -o "$out" "${cmd[@]}") ||
    die "could not run $tool"
  server=$(($(server_cpu_ms) - server_before))
  client=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^(user|sys)_ms=/) { sub(/^[a-z]+_ms=/, "", $i); t += $i } }
                END { printf "%d", t }' <<<"$line")
  printf '%s\t%s\t%s\t%s server_ms=%s others_ms=%s\n' "$round" "$size" "$tool" "$line" \
    "$server" "$(($(machine_busy_ms) - busy_before - server - client))" >>"$BENCH_RESULTS"
  local status=${line##*status=}
  status=${status%% *}
  [[ $status == 0 ]] || die "$tool exited $status for $size MiB (output in $BENCH_LOGS/$tool-$size.out)"
  if [[ -n $target ]]; then
    [[ -f $target ]] || die "$tool left no file for $size MiB"
    cmp -s "$target" "$W/www/Tollivane-v$version.jar" ||
      die "$tool wrote a wrong file for $size MiB ($(stat -c %s "$target") bytes)"
  fi
  if [[ $target == */jre/desktop.jar ]]; then
    local left
    left=$(find "${target%/*}" -mindepth 1 ! -name desktop.jar | head -n 3)
    [[ -z $left ]] || die "updater left files beside desktop.jar: $left"
  fi
}

# --exec: run one command with the stand-in up instead of the rounds, for profiling by hand. It
# finds the files through these variables.
if [[ -n ${BENCH_EXEC:-} ]]; then
  export BENCH_DIR=$W BENCH_WORKDIR=$W/out/updater
  for s in $BENCH_SIZES; do export "BENCH_VERSION_$s=${version_of[$s]}"; done
  log "running: $BENCH_EXEC"
  log "  BENCH_WORKDIR=$BENCH_WORKDIR; versions: $(for s in $BENCH_SIZES; do printf '%s MiB=v%s ' "$s" "${version_of[$s]}"; done)"
  bash -c "$BENCH_EXEC"
  exit
fi

read -r -a tools <<<"${BENCH_TOOLS:-updater curl wget limit updater-pty}"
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
log "rounds: $BENCH_ROUNDS; tools: ${tools[*]}"
for ((round = 1; round <= BENCH_ROUNDS; round++)); do
  # Each round starts with a different tool, so no tool always runs first or last.
  order=()
  for ((i = 0; i < ${#tools[@]}; i++)); do
    order+=("${tools[(i + round - 1) % ${#tools[@]}]}")
  done
  for s in $BENCH_SIZES; do
    for tool in "${order[@]}"; do
      run_one "$s" "${version_of[$s]}" "$tool" "$round"
    done
  done
  log "round $round done"
done
