# shellcheck shell=bash disable=SC2154
# demo/app.sh - boots and stops the demo application: the system server,
# demo servers (vnxdemo) and drosk on the demo configuration, as the
# platform's boot tool starts them from an application description.
# Sourced by demo/run.sh (the demo, on the configured port 18700) and
# scripts/bench.sh (on a free port, so that a running demo is not in the
# way).
#
# The caller sets, before calling any function here:
#   demo_src      the source tree
#   demo_bin      the build's program directory
#   demo_work     the directory of this run (application directory, logs,
#                 loaded configuration); reused, not shared between runs
#   demo_port     the port of the endpoints (18700 keeps the configuration as
#                 it is; another port is written into a copy)
#   demo_servers  how many vnxdemo servers offer the demo services
#   demo_gateway  (optional) the gateway program, default drosk of the
#                 build; a wrapper that runs drosk under a profiler
#   demo_https_port (optional) serve the rpc/encoded endpoint over HTTPS on
#                 this port instead, with throw-away certificates of a test
#                 CA made in $demo_work/certs
#
# The platform's queues live under a short directory of /tmp: a socket
# path must stay below 108 bytes wherever the tree was cloned.

DEMO_DEFAULT_PORT=18700

# The SOAP 1.1 document/literal request of TOUPPER for TEXT (plain text,
# no markup characters), on one line, as curl and wrk send it.
demo_toupper_envelope() {
  printf '%s' '<?xml version="1.0" encoding="UTF-8"?>' \
    '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">' \
    '<soap:Body><m:TOUPPER xmlns:m="urn:vesk:demo"><m:inbuf>' "$1" \
    '</m:inbuf></m:TOUPPER></soap:Body></soap:Envelope>'
}

# Loads the demo deployment into $demo_work/config.dev with gorsen; the
# gateway finds it through VESKCONFIG.
demo_app_load() {
  local deployment=$demo_src/demo/config/deployment.xml
  if [ "$demo_port" != "$DEMO_DEFAULT_PORT" ] || [ -n "${demo_https_port:-}" ]; then
    rm -rf "$demo_work/config"
    mkdir -p "$demo_work/config"
    local f rpc=s/x/x/ cert=s/x/x/
    if [ -n "${demo_https_port:-}" ]; then
      "$demo_src/demo/make_test_certs.sh" "$demo_work/certs"
      rpc="s|http://127\.0\.0\.1:$DEMO_DEFAULT_PORT/demo-rpc|https://127.0.0.1:$demo_https_port/demo-rpc|"
      cert="s|<System>|<System><Certificate><PrivateKey>$demo_work/certs/server.pem</PrivateKey></Certificate>|"
    fi
    for f in "$demo_src"/demo/config/*; do
      sed -e "$rpc" -e "$cert" -e "s/127\.0\.0\.1:$DEMO_DEFAULT_PORT/127.0.0.1:$demo_port/g" "$f" \
        >"$demo_work/config/$(basename "$f")"
    done
    deployment=$demo_work/config/deployment.xml
  fi
  export VESKCONFIG=$demo_work/config.dev
  export VNX_ULOG_DIR=$demo_work
  rm -f "$VESKCONFIG"
  echo "Loading ${deployment#"$demo_src"/} into $VESKCONFIG"
  "$demo_bin/gorsen" -y "$deployment"
}

# Whether something accepts connections on the loopback port $1.
demo_port_busy() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Stops what an earlier run in $demo_work left running (a run killed
# without its trap), so that running again starts from a clean state.
demo_app_stop() {
  local cfg=$demo_work/app.cfg
  [ -f "$cfg" ] || return 0
  VNXCONFIG=$cfg APPDIR=$demo_work VNX_ULOG_DIR=$demo_work "$demo_bin/vnxctl" shutdown >/dev/null 2>&1 || true
  # A server that would not stop is killed, but only while the process of
  # that id is still one of our programs (the id may have been reused).
  local pid
  if [ -f "$demo_work/pids" ]; then
    while read -r pid; do
      case $(readlink "/proc/$pid/exe" 2>/dev/null) in
      "$demo_bin"/*) kill -KILL "$pid" 2>/dev/null || true ;;
      esac
    done <"$demo_work/pids"
  fi
  local rundir
  rundir=$(sed -n 's/^RUNDIR //p' "$cfg")
  case $rundir in /tmp/vesk-app-*) rm -rf "$rundir" ;; esac
  rm -f "$cfg" "$demo_work/pids"
}

# Writes the application description, boots it and waits until the
# gateway serves its WSDL.  0, or 1 with the reason on standard error.
demo_app_boot() {
  local cfg=$demo_work/app.cfg rundir i
  if demo_port_busy "$demo_port"; then
    echo "port $demo_port on 127.0.0.1 is already in use (another demo still running?)" >&2
    return 1
  fi
  rundir=$(mktemp -d /tmp/vesk-app-XXXXXX)
  {
    echo "APPDIR $demo_work"
    echo "RUNDIR $rundir"
    echo "ADMIN_UID $(id -u)"
    echo "MACHINE * 100"
    # every call the gateway has in flight is a platform client of its own
    echo "MAXCLIENTS 2000"
    echo "GROUP APP 1"
    echo "GROUP SYS 30001"
    echo "SERVER SYS 30001 $demo_bin/vnxsys"
    # the demo's field tables, views and records, which STRUCT, ACCOUNT and
    # their mappings use
    local tables="env=FLDTBLDIR32=$demo_src/demo/server:$demo_src/platform/qbl/udataobj"
    tables+=" env=FIELDTBLS32=demo.flds,wssoapflds env=VIEWDIR32=$demo_src/demo/server env=VIEWFILES32=demo.VV"
    tables+=" env=RECORDDIR=$demo_src/demo/records env=RECORDFILES=account.R"
    for ((i = 1; i <= demo_servers; i++)); do
      echo "SERVER APP $i $demo_bin/vnxdemo $tables"
    done
    local tls=
    if [ -n "${demo_https_port:-}" ]; then
      # TLS at key strength 2; the domain key (the wallet's password) is
      # new for every run.
      echo "KEYSTRENGTH 2"
      echo "DOMAINKEY salt=$(openssl rand -base64 12) iter=1000 part=$(openssl rand -base64 40 | tr -d '\n')"
      tls="env=VNXDIR=$demo_bin/../vnxdir env=DROSK_SSL_HANDSHAKE_MULTITHREADING=yes"
    fi
    echo "SERVER APP $((demo_servers + 1)) ${demo_gateway:-$demo_bin/drosk} arg=-i arg=demo wait=300 $tables $tls"
  } >"$cfg"
  export VNXCONFIG=$cfg APPDIR=$demo_work VNX_ULOG_DIR=$demo_work
  if ! "$demo_bin/vnxctl" boot >"$demo_work/boot.out" 2>&1; then
    cat "$demo_work/boot.out" >&2
    return 1
  fi
  "$demo_bin/vnxctl" status | awk 'NF == 0 { done = 1 } !done && NR > 1 { print $4 }' >"$demo_work/pids"
  # The boot tool returns once every server has finished its init; poll
  # until the gateway also answers over HTTP.
  for ((i = 0; i < 300; i++)); do
    if curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$demo_port/wsdl"; then
      return 0
    fi
    sleep 0.1
  done
  echo "the gateway does not answer on http://127.0.0.1:$demo_port/wsdl; its log:" >&2
  tail -n 20 "$demo_work"/drosk.*.log >&2 2>/dev/null || true
  return 1
}

# The pid of the gateway on the board.
demo_gateway_pid() {
  "$demo_bin/vnxctl" status | awk 'NF == 0 { done = 1 } !done && $3 == "DROSK" { print $4 }'
}
