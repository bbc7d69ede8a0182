#!/usr/bin/env bash
# Makes the Debian package of a built tree into a temporary folder and checks it: its
# files, its dependencies, its data files, and that the installed program finds its
# engine through the installed layout.
#   packaging/check-package.sh BUILD_DIR
set -euo pipefail
trap 'echo "FAIL: $BASH_COMMAND (line $LINENO)"' ERR
build_dir=$(cd "$1" && pwd)

work=$(mktemp -d)
program_pid=
cleanup() {
    if [ -n "$program_pid" ]; then
        kill "$program_pid" 2>/dev/null || true
        wait "$program_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack"
    exit 1
fi
debs=("$work"/coursedl_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: expected one coursedl_*.deb, found: ${debs[*]}"
    exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# The files: the program, the engine in its own folder under the library folder, the
# desktop entry, the icons, the metainfo; nothing of the tests or benchmarks.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||' >"$work/files"
expect_file() {
    grep -qxE "$1" "$work/files" || fail "no file matching $1 in the package"
}
# The component's name, which the desktop entry shares.
app_id=$(sed -n 's|^usr/share/metainfo/\(.*\)\.metainfo\.xml$|\1|p' "$work/files" | head -n 1)
[ -n "$app_id" ] || fail "no AppStream metainfo in usr/share/metainfo"
expect_file 'usr/bin/coursedl'
expect_file 'usr/bin/coursedl-cli'
expect_file 'usr/lib/([^/]+/)?coursedl/libdlengine\.so'
expect_file "usr/share/applications/${app_id//./\\.}\\.desktop"
for size in 16 32 48 64 128; do
    expect_file "usr/share/icons/hicolor/${size}x${size}/apps/coursedl\\.png"
done
if grep -E '(^|/)(bench_|lib.*test.*\.so|.*_tests?$|course-sandbox$|window-screenshot$)' \
    "$work/files"; then
    fail "test, benchmark or sandbox files in the package"
fi
if grep -vE '^(usr/|$)' "$work/files"; then
    fail "files outside /usr"
fi

# The dependencies: worked out from the binaries, plus Qt's platform plugins.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in libqt6core6 libqt6gui6 libqt6widgets6 libqt6multimedia6 libqt6dbus6 qt6-qpa-plugins \
    libaria2-0 libcurl4 libpcre2-16-0 libc6; do
    grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends does not name $package"
done
for field in Maintainer Section Description; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" ||
    fail "desktop-file-validate"
appstreamcli validate-tree --no-net "$root" >"$work/as.log" ||
    {
        cat "$work/as.log"
        fail "appstreamcli validate"
    }

# Both programs' run paths lead to the engine's folder.
engine=$(grep -xE 'usr/lib/([^/]+/)?coursedl/libdlengine\.so' "$work/files" | head -n 1 || true)
for program in coursedl coursedl-cli; do
    runpath=$(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    echo "RUNPATH of $program: $runpath"
    resolved=${runpath//\$ORIGIN/$root/usr/bin}
    [ -n "$engine" ] && [ -f "$resolved/libdlengine.so" ] &&
        [ "$(realpath "$resolved/libdlengine.so")" = "$(realpath "$root/$engine")" ] ||
        fail "the run path $runpath of $program does not lead to the engine ($engine)"
done
"$root/usr/bin/coursedl-cli" --version >/dev/null || fail "coursedl-cli --version"

# The unpacked program starts and loads the engine from the unpacked engine folder.
if [ -n "$engine" ]; then
    QT_QPA_PLATFORM=offscreen HOME=$work "$root/usr/bin/coursedl" >"$work/program.log" 2>&1 &
    program_pid=$!
    loaded=
    for _ in $(seq 200); do
        if grep -q "$root/$engine" "/proc/$program_pid/maps" 2>/dev/null; then
            loaded=yes
            break
        fi
        kill -0 "$program_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$loaded" ]; then
        cat "$work/program.log"
        fail "the unpacked program did not load $engine"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package checks passed"
