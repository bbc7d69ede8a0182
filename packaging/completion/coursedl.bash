# bash completion for coursedl and coursedl-cli                   -*- shell-script -*-
# Installed under both programs' names: bash-completion loads a command's file the first
# time the command is completed, and either name brings both functions. The option lists
# are those of the programs' --help (the option_lists test compares them).

_coursedl_cli() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -q | --quality)
            mapfile -t COMPREPLY < <(compgen -W '1 2 3 4 5 6' -- "$cur")
            return
            ;;
        -j | --jobs)
            mapfile -t COMPREPLY < <(compgen -W '1 2 3 4 5 6 7 8' -- "$cur")
            return
            ;;
        -o | --output)
            _filedir -d
            return
            ;;
        -i | --lessons | --limit-rate | --service | --proxy | -h | --help | --version)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help --version -q --quality -o --output
            -l --list --urls -i --lessons --json --numbered --course-folder -j --jobs
            --limit-rate --service --proxy' -- "$cur")
    fi
} &&
    complete -F _coursedl_cli coursedl-cli

_coursedl() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --service | -h | --help | --version)
            return
            ;;
    esac
    $split && return

    mapfile -t COMPREPLY < <(compgen -W '-h --help --version --service' -- "$cur")
} &&
    complete -F _coursedl coursedl
