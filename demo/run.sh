#!/usr/bin/env bash
# Runs the demo from a build directory (default build/release): shows the
# banner, loads the demo deployment with gorsen, boots the demo application
# (the system server, the demo server and drosk, instance "demo"), calls
# TOUPPER over SOAP 1.1 once, prints the endpoints and a curl command to
# paste, and keeps the application up until Ctrl-C, which stops all of it.
# Running it again first stops what an interrupted earlier run left.
set -euo pipefail
cd "$(dirname "$0")/.."
demo_src=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
demo_bin=$build/bin
demo_work=${VESK_DEMO_DIR:-$build/demo-run}
demo_port=18700
demo_servers=1
# VESK_DEMO_HTTPS=1: the rpc/encoded endpoint over HTTPS on port 18701.
if [ -n "${VESK_DEMO_HTTPS:-}" ]; then demo_https_port=18701; fi
# shellcheck source=demo/app.sh
. demo/app.sh

"$demo_bin/vesk_banner"
echo

mkdir -p "$demo_work"
demo_app_stop
stopping=0
waiter=
# shellcheck disable=SC2317  # run by the traps
stop() {
  [ "$stopping" = 1 ] && return
  stopping=1
  # a background job ignores Ctrl-C: end the waiter by its id
  if [ -n "$waiter" ]; then kill "$waiter" 2>/dev/null || true; fi
  echo
  echo "Stopping the demo application"
  demo_app_stop
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

demo_app_load
echo
echo "Booting the demo application in $demo_work"
demo_app_boot

url=http://127.0.0.1:$demo_port
request=$(demo_toupper_envelope "hello from the demo")
curl_cmd="curl -s $url/demo -H 'Content-Type: text/xml; charset=utf-8' -H 'SOAPAction: \"\"' \\
  -d '$request'"

echo
echo "The demo gateway is up:"
echo "  $url/demo       SOAP 1.1 document/literal"
if [ -n "${demo_https_port:-}" ]; then
  echo "  https://127.0.0.1:$demo_https_port/demo-rpc   SOAP 1.1 rpc/encoded over TLS 1.2"
  echo "      (curl --cacert $demo_work/certs/ca.pem ...)"
else
  echo "  $url/demo-rpc   SOAP 1.1 rpc/encoded"
fi
echo "  $url/wsdl       the WSDL (?encstyle=rpc for the rpc binding)"
echo
echo "TOUPPER over SOAP 1.1:"
echo
echo "$curl_cmd"
echo
echo "Calling it once:"
echo
if answer=$(curl -sS --max-time 10 "$url/demo" -H 'Content-Type: text/xml; charset=utf-8' -H 'SOAPAction: ""' \
  -d "$request" -w '\n[HTTP %{http_code}]' 2>&1); then
  echo "$answer"
else
  echo "$answer"
  echo "(no answer from the gateway: see its logs below)"
fi
echo
echo "Logs: $demo_work (ULOG.*, drosk.*.log).  Press Ctrl-C to stop."

# Wait for Ctrl-C, or for the gateway to end on its own.
pid=$(demo_gateway_pid)
tail --pid="$pid" -f /dev/null &
waiter=$!
wait "$waiter" || true
waiter=
echo "drosk (process $pid) has ended; see $demo_work" >&2
exit 1
