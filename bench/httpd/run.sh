#!/bin/sh
# Runs the HTTP platform benchmarks against a release build:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOORD_BENCH=ON
#   cmake --build build/rel --target httpd_park_bench httpd_bench_server
#   bench/httpd/run.sh build/rel
set -eu
build=${1:?usage: run.sh BUILD_DIR}
bin=$build/bench/httpd
for m in plain tls tls_client_cert; do
  "$bin/httpd_park_bench" --benchmark_filter="park/$m/" 2>&1 | grep '^park/'
done
for mode in httpd beast; do
  port=$((18000 + $$ % 1000))
  "$bin/httpd_bench_server" "$mode" "$port" 2 4 &
  pid=$!
  sleep 1
  wrk -t2 -c64 -d10s "http://127.0.0.1:$port/hello" | sed "s/^/$mode: /"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
