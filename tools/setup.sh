# Sourced by ./run and ./test: installs the Debian packages the project needs
# (only the missing ones, quietly) and configures and builds a build tree.

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
    local pkg
    while read -r pkg; do
        case "$pkg" in ''|'#'*) continue ;; esac
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            echo "$pkg"
        fi
    done < "$project_root/tools/packages.txt"
}

ensure_packages() {
    local missing
    missing=$(missing_packages)
    [ -z "$missing" ] && return 0
    echo "Installing missing packages:" $missing
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
}

# configure_tree DIR [extra cmake arguments...]
# ./run and ./test share build/ (./run builds only the part it runs). ./test turns
# warnings into errors; ./run leaves that setting as the tree has it (off in a tree it
# configures first), so a user's build never fails on a warning and neither command
# makes the other rebuild everything.
configure_tree() {
    local dir=$1
    shift
    cmake -S "$project_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# build_tree DIR [--target TARGET...]: builds everything, or only the targets given.
build_tree() {
    local dir=$1
    shift
    cmake --build "$dir" -j "$(nproc)" "$@"
}
