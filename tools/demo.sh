#!/usr/bin/env bash
# tools/demo.sh BUILD_DIR: the demo run of scripts/run-demo.
#
# Starts qvnn_server with the reference NPU runtime (found through QVNPU_RT_DIR) and drives
# it with qvnn_client over "local:hopwire" on the bundled demo models: the server's and
# the runtime library's versions, then each model loaded, its attributes printed, its
# inputs set and the model run, its outputs and run time printed, a core mask and an input
# shape set, and the model released.
#
# The server listens on /dev/socket/hopwire and the version probe reads
# /vendor/lib64/vazorerod.so. Where those are not ours to use (a development machine),
# both programs run in a private mount namespace with its own /dev and /vendor, so nothing
# on the host is touched.
set -euo pipefail

self=$(readlink -f "$0")
stage=start
case "${1:-}" in
  --sandboxed | --inside)
    stage=${1#--}
    shift
    ;;
esac
build=$(cd "${1:?usage: tools/demo.sh BUILD_DIR}" && pwd)
server=$build/server/qvnn_server
client=$build/tools/qvnn_client/qvnn_client
runtime=$build/npu
models=$runtime/models
for f in "$server" "$client" "$runtime/vazorerod.so" "$models/demo.qvnn" "$models/dynamic.qvnn"; do
  [ -e "$f" ] || { echo "demo: $f is missing; build first (scripts/run-demo does)" >&2; exit 1; }
done

# The demo itself: server in the background, one client session, server stopped.
server_pid=
work=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
  [ -z "$work" ] || rm -rf "$work"
}

run_demo() {
  local log
  work=$(mktemp -d /tmp/qvnn-demo-XXXXXX)
  log=$work/server.log
  mkdir "$work/props"
  trap stop_server EXIT
  QVNPU_RT_DIR=$runtime QV_PROPERTY_DIR=$work/props QVNN_SERVER_LOGLEVEL=4 \
    "$server" >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 500); do
    [ -S /dev/socket/hopwire ] && break
    sleep 0.01
  done
  head -n 1 "$log"
  echo
  "$client" version \
    load "$models/demo.qvnn" attrs inputs 3,1,0.5,2,4,4,-1,-3 run runtime core 0x1 unload \
    load "$models/dynamic.qvnn" attrs ranges shape 0 4,3 \
    inputs 1,2,3,4,5,6,7,8,9,10,11,12 run runtime unload
  echo
  echo "server log (info lines):"
  grep ' I ' "$log" | sed 's/^/  /' || true
}

# A new root for this mount namespace: the host's top-level folders bound in, except
# /dev and /vendor, which are fresh tmpfs mounts holding only what the demo needs.
enter_sandbox() {
  local root name dev
  root=/mnt
  [ -d /mnt ] || root=$(mktemp -d /tmp/qvnn-demo-root-XXXXXX)
  mount -t tmpfs tmpfs "$root"
  for path in /*; do
    name=${path#/}
    case "$path" in /dev | /vendor | "$root") continue ;; esac
    if [ -L "$path" ]; then
      cp -P "$path" "$root/$name"
    elif [ -d "$path" ]; then
      mkdir "$root/$name"
      mount --rbind "$path" "$root/$name"
    fi
  done
  dev=$root/dev
  mkdir "$dev" "$root/vendor"
  mount -t tmpfs -o mode=0755 tmpfs "$dev"
  for node in null zero random urandom tty; do
    [ -e "/dev/$node" ] || continue
    touch "$dev/$node"
    mount --bind "/dev/$node" "$dev/$node"
  done
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
  mkdir -m 0755 "$dev/socket"
  mkdir -m 1777 "$dev/shm"
  mount -t tmpfs -o mode=0755 tmpfs "$root/vendor"
  mkdir "$root/vendor/lib64"
  cp "$runtime/vazorerod.so" "$root/vendor/lib64/vazorerod.so"
  exec chroot "$root" /bin/bash -c 'cd / && "$0" "$@"' bash "$self" --inside "$build"
}

case "$stage" in
  inside)
    run_demo
    ;;
  sandboxed)
    enter_sandbox
    ;;
  start)
    if [ -w /dev/socket ] && [ -e /vendor/lib64/vazorerod.so ]; then
      run_demo
    elif [ "$(id -u)" = 0 ]; then
      exec unshare --mount --propagation private "$BASH" "$self" --sandboxed "$build"
    else
      # Without root, a user namespace gives the same private view where the kernel
      # allows it.
      exec unshare --user --map-root-user --mount --propagation private \
        "$BASH" "$self" --sandboxed "$build"
    fi
    ;;
esac
