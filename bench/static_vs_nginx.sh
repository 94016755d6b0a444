#!/usr/bin/env bash
# The static front end: murlow against a tuned nginx on the same machine, one run, alternating.
# Serves web/dist with both, then runs wrk (one thread, 50 connections) on index.html and the
# largest script, without and with compression, murlow and nginx in turn, ROUNDS times; prints
# requests per second for each and murlow's share of nginx's.
#
#   bench/static_vs_nginx.sh [murlow binary=build/release/src/murlow] [seconds=5] [rounds=2]
# Needs wrk and nginx (Debian's wrk and nginx-light), which only this script uses.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="$(realpath "${1:-$root/build/release/src/murlow}")"
seconds="${2:-5}"
rounds="${3:-2}"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "static_vs_nginx: $tool is not installed" >&2; exit 2; }
done

work="$(mktemp -d /tmp/murlow-static-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$root/web/dist" "$work/dist"
for f in "$work"/dist/*.html "$work"/dist/*.js "$work"/dist/*.css "$work"/dist/*.svg; do
  [ -e "$f" ] && gzip -9 -k "$f"
done
script="$(cd "$root/web/dist" && ls -S -- *.js | head -1)"

murlow_port=$((20000 + $$ % 20000))
nginx_port=$((murlow_port + 1))
mkdir -p "$work/nginx"
sed -e "s|@ROOT@|$work/dist|; s|@PREFIX@|$work/nginx|g; s|@PORT@|$nginx_port|" \
  "$root/bench/static_nginx.conf" >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
(cd "$work" && MURLOW_ASSETS="$work/dist" MURLOW_ADDR="127.0.0.1:$murlow_port" \
  MURLOW_ENV_FILE="$work/none" MURLOW_LOG_LEVEL=error exec "$binary") &
pids+=($!)
for port in "$murlow_port" "$nginx_port"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/index.html" && break
    sleep 0.1
  done
done

rate() {  # url [header]
  local args=(-t1 -c50 "-d${seconds}s" --latency)
  [ -n "${2:-}" ] && args+=(-H "$2")
  wrk "${args[@]}" "$1" | awk '/Requests\/sec/ {print $2}'
}

echo "load: $(uptime | sed 's/.*load average: //')"
printf '%-12s %-8s %12s %12s %8s\n' file coding murlow_rps nginx_rps ratio
for file in index.html "$script"; do
  for coding in identity gzip; do
    header=""
    [ "$coding" = gzip ] && header="Accept-Encoding: gzip"
    m=0
    n=0
    for _ in $(seq "$rounds"); do
      m=$(echo "$m + $(rate "http://127.0.0.1:$murlow_port/$file" "$header")" | bc -l)
      n=$(echo "$n + $(rate "http://127.0.0.1:$nginx_port/$file" "$header")" | bc -l)
    done
    printf '%-12s %-8s %12.0f %12.0f %8.2f\n' "$file" "$coding" \
      "$(echo "$m / $rounds" | bc -l)" "$(echo "$n / $rounds" | bc -l)" "$(echo "$m / $n" | bc -l)"
  done
done
echo "load: $(uptime | sed 's/.*load average: //')"
