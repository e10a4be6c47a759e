#!/usr/bin/env bash
# Starts a throwaway OCI registry on 127.0.0.1 with TLS (its own CA) and Basic
# auth, for trying the tool by hand:
#   scripts/local-registry.sh start   # prints the host, CA file, user, password and an
#                                     # export line with every variable publish needs
#   scripts/local-registry.sh stop
# State lives in $VEX_LOCAL_REGISTRY_DIR (default ${TMPDIR:-/tmp}/vex-local-registry);
# the namespace printed is $VEX_LOCAL_REGISTRY_NAMESPACE (default demo).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${VEX_LOCAL_REGISTRY_DIR:-${TMPDIR:-/tmp}/vex-local-registry}

stop() {
  if [ -f "$dir/registry.pid" ]; then
    pid=$(cat "$dir/registry.pid")
    if grep -q docker-registry "/proc/$pid/cmdline" 2>/dev/null; then kill "$pid"; fi
  fi
  rm -rf "$dir"
}

start() {
  for tool in docker-registry htpasswd /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
  done
  stop
  mkdir -p "$dir/data"
  /usr/bin/python3 -E -s -B "$here/tests/support/harness/make_certs.py" "$dir"
  user=vex
  namespace=${VEX_LOCAL_REGISTRY_NAMESPACE:-demo}
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  htpasswd -Bbn "$user" "$password" > "$dir/htpasswd"
  cat > "$dir/config.yml" <<YAML
version: 0.1
storage:
  filesystem: {rootdirectory: "$dir/data"}
  delete: {enabled: true}
http:
  addr: 127.0.0.1:${VEX_LOCAL_REGISTRY_PORT:-0}
  tls: {certificate: "$dir/server.pem", key: "$dir/server.key"}
auth:
  htpasswd: {realm: local-registry, path: "$dir/htpasswd"}
YAML
  setsid docker-registry serve "$dir/config.yml" > "$dir/registry.log" 2>&1 < /dev/null &
  echo $! > "$dir/registry.pid"
  for _ in $(seq 100); do
    port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$dir/registry.log" | head -n1 | cut -d: -f2 || true)
    [ -n "$port" ] && break
    kill -0 "$(cat "$dir/registry.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "${port:-}" ]; then
    echo "the registry did not start:" >&2
    cat "$dir/registry.log" >&2
    stop
    exit 1
  fi
  cat <<EOT
host:     127.0.0.1:$port
ca file:  $dir/ca.pem
user:     $user
password: $password
namespace: $namespace
To use it from this shell:
  export VEX_SKILL_REGISTRY=127.0.0.1:$port VEX_SKILL_NAMESPACE=$namespace SSL_CERT_FILE=$dir/ca.pem REGISTRY_USERNAME=$user REGISTRY_PASSWORD=$password
Stop it with: $0 stop
EOT
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
