#!/bin/sh
# Checks that the gateway's folders depend on one another in one direction
# only.  They stand in this order, each building on those before it:
#   core transport mapping headers transactions admin
# A folder reaches one after it only through the tables of function
# pointers in the core (core/layer_ops.h).  Listed and counted, for every
# folder against each one after it:
#  - the #include lines that name a header of the later folder, with or
#    without the folder in the name;
#  - the libraries that the later folder's library is linked into by the
#    earlier one's build file (target_link_libraries);
# and for every folder the sources its build file adds to a target of
# another folder (target_sources), which would build one folder's code
# into another's library;
#  - given a build folder as well, the symbols that the earlier folder's
#    library leaves undefined and the later one's library defines.
# Exits 1 when any count is not 0, or when a library is missing.
# Usage: scripts/layers.sh [repository root [build folder]]
cd "${1:-$(dirname "$0")/..}" || exit 1
build=$2
order="core transport mapping headers transactions admin"
status=0

# The folders after $1 in the order.
above() {
    # shellcheck disable=SC2086 # the order is split into its words
    set -- "$1" $order
    low=$1
    shift
    while [ $# -gt 0 ] && [ "$1" != "$low" ]; do shift; done
    [ $# -gt 0 ] && shift
    echo "$@"
}

# Prints the list $2 (when not empty) and the line "$1: count".
report() {
    [ -n "$2" ] && echo "$2"
    n=$(printf '%s' "$2" | grep -c .)
    echo "$1: $n"
    [ "$n" -eq 0 ] || status=1
}

includes=$(for low in $order; do
    up=$(above "$low")
    find "gateway/$low" -name '*.cpp' -o -name '*.h' | sort | while read -r f; do
        sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
            base=$(basename "$inc")
            for d in $up; do
                if [ -f "gateway/$d/$base" ] && { [ "$inc" = "$base" ] || [ "$inc" = "$d/$base" ]; }; then
                    echo "$f: $inc ($low -> $d)"
                fi
            done
        done
    done
done)
report "cross-folder includes against the layer order" "$includes"

links=$(for low in $order; do
    up=$(above "$low")
    f=gateway/$low/CMakeLists.txt
    [ -f "$f" ] || continue
    # Every name that a target_link_libraries call of drosk_$low lists.
    tr '\n' ' ' <"$f" | sed 's/target_link_libraries[[:space:]]*(/\n&/g' |
        sed -n "s/^target_link_libraries[[:space:]]*([[:space:]]*drosk_${low}[[:space:]]\([^)]*\)).*/\1/p" |
        tr ' ' '\n' | sort -u | while read -r name; do
            for d in $up; do
                [ "$name" = "drosk_$d" ] && echo "$f: drosk_$low links $name"
            done
        done
done)
report "library links against the layer order" "$links"

foreign=$(for d in $order; do
    f=gateway/$d/CMakeLists.txt
    [ -f "$f" ] || continue
    tr '\n' ' ' <"$f" | sed 's/target_sources[[:space:]]*(/\n&/g' |
        sed -n 's/^target_sources[[:space:]]*([[:space:]]*\([A-Za-z0-9_]*\).*/\1/p' | sort -u |
        while read -r target; do
            # The core's generated serializers are a library of its own.
            case $target in
            "drosk_$d") ;;
            drosk_soapgen) [ "$d" = core ] || echo "$f: adds to $target" ;;
            *) echo "$f: adds to $target" ;;
            esac
        done
done)
report "sources added to another folder's library" "$foreign"

if [ -n "$build" ]; then
    lib=$build/lib
    tmp=$(mktemp -d) || exit 1
    for d in $order; do
        if [ ! -f "$lib/libdrosk_$d.a" ]; then
            echo "no $lib/libdrosk_$d.a"
            rm -r "$tmp"
            exit 1
        fi
        nm --defined-only "$lib/libdrosk_$d.a" 2>/dev/null |
            awk 'NF >= 3 && $2 ~ /^[TDBRVWu]$/ { print $3 }' | sort -u >"$tmp/def_$d"
        nm -u "$lib/libdrosk_$d.a" | awk 'NF >= 2 { print $2 }' | sort -u >"$tmp/undef_$d"
    done
    calls=$(for low in $order; do
        for d in $(above "$low"); do
            # A symbol the library defines itself as well (an inline
            # function, a template) is its own.
            comm -12 "$tmp/undef_$low" "$tmp/def_$d" | comm -23 - "$tmp/def_$low" | c++filt |
                sed "s/^/$low -> $d: /"
        done
    done)
    rm -r "$tmp"
    report "calls against the layer order" "$calls"
fi
exit $status
