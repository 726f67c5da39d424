#!/bin/sh
# Lists the #include lines of gateway/core that name a header of a folder
# above it (transport, mapping, headers, transactions, admin), with or
# without the folder in the name, and their count on the last line.
# Usage: scripts/layers.sh [repository root]
cd "${1:-$(dirname "$0")/..}" || exit 1
up="transport mapping headers transactions admin"
find gateway/core -name '*.cpp' -o -name '*.h' | sort | while read -r f; do
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
        base=$(basename "$inc")
        for d in $up; do
            if [ -f "gateway/$d/$base" ] && { [ "$inc" = "$base" ] || [ "$inc" = "$d/$base" ]; }; then
                echo "$f: $inc"
            fi
        done
    done
done | tee /dev/stderr | wc -l | sed 's/^/cross-folder includes: /'
