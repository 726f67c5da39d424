#!/bin/sh
# Lists the #include lines of gateway/core that name a header of a folder
# above it (transport, mapping, headers, transactions, admin), with or
# without the folder in the name, and their count.  Given a build folder
# as well, also lists the symbols that the core's library leaves undefined
# and a library of those folders defines (the calls that bypass the
# tables of layer_ops.h), and their count.  Exits 1 when either is not 0.
# Usage: scripts/layers.sh [repository root [build folder]]
cd "${1:-$(dirname "$0")/..}" || exit 1
build=$2
up="transport mapping headers transactions admin"
includes=$(find gateway/core -name '*.cpp' -o -name '*.h' | sort | while read -r f; do
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
        base=$(basename "$inc")
        for d in $up; do
            if [ -f "gateway/$d/$base" ] && { [ "$inc" = "$base" ] || [ "$inc" = "$d/$base" ]; }; then
                echo "$f: $inc"
            fi
        done
    done
done)
[ -n "$includes" ] && echo "$includes"
n=$(printf '%s' "$includes" | grep -c .)
echo "cross-folder includes: $n"
status=0
[ "$n" -eq 0 ] || status=1
if [ -n "$build" ]; then
    lib=$build/lib
    [ -f "$lib/libdrosk_core.a" ] || { echo "no $lib/libdrosk_core.a"; exit 1; }
    tmp=$(mktemp -d) || exit 1
    for d in $up; do
        [ -f "$lib/libdrosk_$d.a" ] && nm --defined-only "$lib/libdrosk_$d.a" 2>/dev/null
    done | awk 'NF >= 3 && $2 ~ /^[TDBRVW]$/ { print $3 }' | sort -u >"$tmp/upper"
    nm -u "$lib/libdrosk_core.a" | awk 'NF >= 2 { print $2 }' | sort -u >"$tmp/core"
    calls=$(comm -12 "$tmp/core" "$tmp/upper")
    rm -r "$tmp"
    [ -n "$calls" ] && echo "$calls"
    m=$(printf '%s' "$calls" | grep -c .)
    echo "direct calls from the core into the layers above: $m"
    [ "$m" -eq 0 ] || status=1
fi
exit $status
