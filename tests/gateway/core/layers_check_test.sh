#!/bin/sh
# The layer check (scripts/layers.sh) on a small tree of the six folders,
# each calling the one below it: it passes the tree as it is, and it fails
# on, and names, each dependency against the order that a case adds.
# Usage: layers_check_test.sh scripts/layers.sh [C++ compiler]
script=$1
cxx=${2:-c++}
order="core transport mapping headers transactions admin"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# A fresh tree in $tmp/tree: folder D has D_api.h declaring f_D, and D.cpp
# defining f_D, calling f_ of the folder below and linking its library;
# each build file adds sources to its own library (the core also to its
# serializers).
make_tree() {
    rm -rf "$tmp/tree"
    below=""
    for d in $order; do
        mkdir -p "$tmp/tree/gateway/$d"
        echo "int f_$d(void);" >"$tmp/tree/gateway/$d/${d}_api.h"
        if [ -n "$below" ]; then
            printf '#include "%s_api.h"\nint f_%s(void) { return f_%s(); }\n' "$below" "$d" "$below"
            printf 'add_library(drosk_%s STATIC %s.cpp)\ntarget_link_libraries(drosk_%s PUBLIC drosk_%s)\n' \
                "$d" "$d" "$d" "$below" >"$tmp/tree/gateway/$d/CMakeLists.txt"
            printf 'target_sources(drosk_%s PRIVATE more.cpp)\n' "$d" >>"$tmp/tree/gateway/$d/CMakeLists.txt"
        else
            echo "int f_$d(void) { return 0; }"
            printf 'add_library(drosk_core STATIC core.cpp)\ntarget_sources(drosk_soapgen PRIVATE gen.cpp)\n' \
                >"$tmp/tree/gateway/$d/CMakeLists.txt"
        fi >"$tmp/tree/gateway/$d/$d.cpp"
        below=$d
    done
}

# Compiles every folder into build/lib/libdrosk_D.a.
build_tree() {
    mkdir -p "$tmp/tree/build/lib"
    for d in $order; do
        inc=""
        for e in $order; do inc="$inc -I$tmp/tree/gateway/$e"; done
        # shellcheck disable=SC2086
        "$cxx" -c $inc -I"$tmp/tree/gateway" -o "$tmp/tree/build/$d.o" "$tmp/tree/gateway/$d/$d.cpp" || return 1
        ar rcs "$tmp/tree/build/lib/libdrosk_$d.a" "$tmp/tree/build/$d.o" || return 1
    done
}

failures=0
# Each case: its name, the change made in the tree (run there), and the
# line the check must print; the tree as it is must pass.
while IFS='|' read -r name change expect; do
    [ -n "$name" ] || continue
    make_tree
    (cd "$tmp/tree" && eval "$change")
    if ! build_tree; then
        echo "FAIL $name: the fixture does not build"
        failures=$((failures + 1))
        continue
    fi
    out=$(sh "$script" "$tmp/tree" "$tmp/tree/build" 2>&1)
    rc=$?
    if [ "$name" = "clean" ]; then
        [ $rc -eq 0 ] && continue
        echo "FAIL clean: the check refuses a tree in order"
    elif [ $rc -ne 0 ] && printf '%s\n' "$out" | grep -qxF "$expect"; then
        continue
    else
        echo "FAIL $name: exit $rc, no line \"$expect\""
    fi
    echo "$out"
    failures=$((failures + 1))
done <<'EOF'
clean|:|
include without the folder|echo '#include "admin_api.h"' >>gateway/transport/transport.cpp|gateway/transport/transport.cpp: admin_api.h (transport -> admin)
include with the folder|echo '#include "headers/headers_api.h"' >>gateway/core/core.cpp|gateway/core/core.cpp: headers/headers_api.h (core -> headers)
include in a header|echo '#include "transactions_api.h"' >>gateway/mapping/mapping_api.h|gateway/mapping/mapping_api.h: transactions_api.h (mapping -> transactions)
link over two lines|printf 'target_link_libraries(drosk_mapping PRIVATE kestin\n  drosk_headers)\n' >>gateway/mapping/CMakeLists.txt|gateway/mapping/CMakeLists.txt: drosk_mapping links drosk_headers
call without an include|echo 'int f_headers(void); int g(void) { return f_headers(); }' >>gateway/transport/transport.cpp|transport -> headers: f_headers()
sources of one folder in another's library|printf 'target_sources(drosk_core PRIVATE\n  x.cpp)\n' >>gateway/headers/CMakeLists.txt|gateway/headers/CMakeLists.txt: adds to drosk_core
sources in the core's serializers|printf 'target_sources(drosk_soapgen PRIVATE x.cpp)\n' >>gateway/mapping/CMakeLists.txt|gateway/mapping/CMakeLists.txt: adds to drosk_soapgen
call from the core|echo 'int f_admin(void); int g(void) { return f_admin(); }' >>gateway/core/core.cpp|core -> admin: f_admin()
EOF

# Without one of the libraries the calls cannot be counted: that fails too.
make_tree
build_tree && rm "$tmp/tree/build/lib/libdrosk_admin.a"
if out=$(sh "$script" "$tmp/tree" "$tmp/tree/build" 2>&1) ||
    ! printf '%s\n' "$out" | grep -q 'no .*/libdrosk_admin.a'; then
    echo "FAIL missing library: the check did not fail naming it"
    echo "$out"
    failures=$((failures + 1))
fi
exit $((failures > 0))
