#!/usr/bin/env bash
# Makes the Debian package of a built tree into a temporary folder and checks it: its
# files, its dependencies, its data files, its documentation (copyright, changelogs,
# manual pages), its shell completion, lintian's verdict, and that the installed program
# finds its engine through the installed layout.
#   packaging/check-package.sh BUILD_DIR [--unhardened]
# --unhardened: the tree was built without Debian's hardening flags on purpose (with the
# sanitizers, or a Debug build); lintian's hardening notes are then not held against it.
set -euo pipefail
trap 'echo "FAIL: $BASH_COMMAND (line $LINENO)"' ERR
build_dir=$(cd "$1" && pwd)
hardened=yes
[ "${2:-}" = "--unhardened" ] && hardened=no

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

# The files: the programs, the engine in its own folder under the library folder, the
# desktop entry, the icons, the metainfo, the copyright file and the changelogs, the
# manual pages, the shell completion and the command line's message catalogs; nothing of
# the tests or benchmarks.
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
doc=usr/share/doc/coursedl
for file in copyright changelog.gz changelog.Debian.gz; do
    expect_file "$doc/${file//./\\.}"
done
for program in coursedl coursedl-cli; do
    expect_file "usr/share/man/man1/$program\\.1\\.gz"
    expect_file "usr/share/bash-completion/completions/$program"
done
expect_file 'usr/share/zsh/vendor-completions/_coursedl'
expect_file 'usr/share/locale/zh_CN/LC_MESSAGES/coursedl-cli\.mo'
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
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
for validate in "validate --no-net $metainfo" "validate-tree --no-net $root"; do
    # shellcheck disable=SC2086
    appstreamcli $validate >"$work/as.log" ||
        {
            cat "$work/as.log"
            fail "appstreamcli $validate"
        }
done
# The metainfo names the licence and both programs.
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" ||
    fail "the metainfo does not name GPL-3.0-or-later"
for program in coursedl coursedl-cli; do
    grep -q "<binary>$program</binary>" "$metainfo" || fail "the metainfo does not provide $program"
done

# The copyright file is machine-readable and names the project's licence for its files.
copyright=$root/$doc/copyright
head -n 1 "$copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
grep -A2 -x 'Files: \*' "$copyright" | grep -qx 'License: GPL-3+' ||
    fail "the copyright file does not put the files under GPL-3+"

# The changelogs: the project's, whose newest entry is this version, and the package's,
# whose one entry is this package.
version=$(dpkg-deb -f "$deb" Version)
newest=$(gzip -dc "$root/$doc/changelog.gz" | sed -n 's/^## \([^ ]*\) (.*/\1/p' | head -n 1)
[ "$newest" = "${version%-*}" ] ||
    fail "the newest entry of CHANGELOG.md is \"$newest\", the package is ${version%-*}"
gzip -dc "$root/$doc/changelog.Debian.gz" | head -n 1 | grep -q "^coursedl ($version) " ||
    fail "changelog.Debian.gz does not begin with coursedl ($version)"

# The manual pages render without a complaint and say what the programs are.
for program in coursedl coursedl-cli; do
    page=$root/usr/share/man/man1/$program.1.gz
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/man.txt" 2>"$work/man.log" ||
        fail "man cannot show $program.1"
    if [ -s "$work/man.log" ]; then
        cat "$work/man.log"
        fail "man complains about $program.1"
    fi
    grep -q "^ *$program - " "$work/man.txt" || fail "$program.1 has no NAME line for $program"
done

# The bash completion, as bash-completion loads it, completes the installed program's
# options.
completion=$(
    bash -c 'source /usr/share/bash-completion/bash_completion &&
        source "$1/usr/share/bash-completion/completions/coursedl-cli" &&
        COMP_WORDS=(coursedl-cli --qu) COMP_CWORD=1 COMP_LINE="coursedl-cli --qu" &&
        COMP_POINT=${#COMP_LINE} && _coursedl_cli coursedl-cli --qu coursedl-cli &&
        echo "${COMPREPLY[*]}"' bash "$root"
) || true
[ "$completion" = "--quality" ] ||
    fail "the bash completion of \"coursedl-cli --qu\" gives \"$completion\", not --quality"

# lintian: no error, no warning, and nothing on hardening even among its notes.
lintian_status=0
lintian -I --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>"$work/lintian.err" ||
    lintian_status=$?
# 1: it found errors, which the log shows; anything more: lintian itself failed.
if [ "$lintian_status" -gt 1 ]; then
    cat "$work/lintian.err"
    fail "lintian did not run (status $lintian_status)"
fi
cat "$work/lintian.log"
tolerated='^$'
if grep -qx 'usr/lib/coursedl/libdlengine\.so' "$work/files"; then
    # A tree configured for another prefix than /usr puts the engine into /usr/lib/coursedl,
    # and CPack then adds ldconfig calls for it; the packager's build (prefix /usr) has it
    # in the multiarch folder, and no such calls.
    tolerated='^W: coursedl: maintscript-calls-ldconfig '
fi
verdicts='^(E|W): |hardening'
[ "$hardened" = yes ] || verdicts='^(E|W): '
if grep -E "$verdicts" "$work/lintian.log" | grep -vE "$tolerated" >/dev/null; then
    fail "lintian reports errors, warnings or hardening tags"
fi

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
# The installed command line speaks the locale's language, from the installed catalogs,
# also where the Chinese locale is not generated.
in_language() {
    local language=$1
    shift
    env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG="$language" "$root/usr/bin/coursedl-cli" "$@"
}
in_language zh_CN.UTF-8 --help | grep -q '^用法：coursedl-cli ' ||
    fail "coursedl-cli --help under LANG=zh_CN.UTF-8 is not Chinese"
in_language C.UTF-8 --help | grep -q '^Usage: coursedl-cli ' ||
    fail "coursedl-cli --help under LANG=C.UTF-8 is not English"
for language in zh_CN.UTF-8:'未知选项：--bogus' C.UTF-8:'unknown option: --bogus'; do
    status=0
    said=$(in_language "${language%%:*}" --bogus 2>&1 >/dev/null) || status=$?
    [ "$status" -eq 2 ] && grep -qF "${language#*:}" <<<"$said" ||
        fail "coursedl-cli --bogus under LANG=${language%%:*} said \"$said\" (status $status)"
done
# The window's program prints its help without a display.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/coursedl" --help |
    grep -q '^Usage: coursedl ' || fail "coursedl --help without a display"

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
