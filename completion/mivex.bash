# bash completion for mkmivex, unmivex and mivexfuse.
#
# bash-completion loads a completion by the name of the program being completed, so this
# one file is installed under each of the three names; whichever is loaded first sets up
# all three. It uses bash-completion's own helpers to take the words apart and to
# complete file names.

# Sets `options` to every option of the program $1, and `with_argument` to those of them
# that take the next word as their argument.
_mivex_options() {
    case $1 in
        mkmivex)
            # mkmivex keeps its old option scanning: short options only.
            options='-b -c -C -i -I -F -v -T -V'
            with_argument='-b -c -C -i -I -T'
            ;;
        unmivex)
            options='-t -l -j -T -v -h -V --json --offset --length --make-manifest --manifest
                --trust --signature --show-trace --help --version'
            with_argument='-T --offset --length --make-manifest --manifest --trust --signature
                --show-trace'
            ;;
        mivexfuse)
            options='-f -o -c -h -V --cacert --header-file --trust --manifest --signature
                --mount-fs --read-ahead --record --prefetch --cache-dir --cache-dir-size
                --seed --help --version'
            with_argument='-o -c --cacert --header-file --trust --manifest --signature
                --mount-fs --read-ahead --record --prefetch --cache-dir --cache-dir-size --seed'
            ;;
    esac
}

# Completes the argument of option $2 of program $1. Sizes, counts and mount options
# have nothing to offer; levels and files do.
_mivex_option_argument() {
    case $1:$2 in
        unmivex:--make-manifest | unmivex:--manifest | unmivex:--trust | unmivex:--signature | \
            unmivex:--show-trace)
            _filedir
            ;;
        mkmivex:-c)
            mapfile -t COMPREPLY < <(compgen -W '0 1 2 3 4 5 6 7 8 9' -- "$cur")
            ;;
        mkmivex:-C)
            mapfile -t COMPREPLY < <(compgen -W '1 2 3 4 5 6 7 8 9 10 11 12' -- "$cur")
            ;;
        mivexfuse:--cacert | mivexfuse:--header-file | mivexfuse:--trust | \
            mivexfuse:--manifest | mivexfuse:--signature | mivexfuse:--record | \
            mivexfuse:--seed)
            # --seed takes an image or a directory of them: every name is offered.
            _filedir
            ;;
        mivexfuse:--prefetch)
            # A trace, none for no prefetching, or all for the whole image.
            _filedir
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W 'all none' -- "$cur")
            ;;
        mivexfuse:--mount-fs | mivexfuse:--cache-dir)
            _filedir -d
            ;;
    esac
}

# Prints how many file names come before the word being completed: the words that are
# neither options nor an option's argument ("-" alone is a name, standard input).
_mivex_names_before() {
    local i count=0 takes_next=false
    for ((i = 1; i < cword; i++)); do
        if $takes_next; then
            takes_next=false
        elif [[ ${words[i]} == -?* ]]; then
            [[ " $with_argument " == *" ${words[i]} "* ]] && takes_next=true
        else
            count=$((count + 1))
        fi
    done
    echo "$count"
}

_mivex() {
    local cur prev words cword split
    _init_completion -s || return
    local program=${1##*/} options with_argument
    _mivex_options "$program"

    if [[ " $with_argument " == *" $prev "* ]]; then
        _mivex_option_argument "$program" "$prev"
        return
    fi
    # --option=... of an option that takes no argument.
    $split && return
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    # mivexfuse's second name is its mount point, unless --mount-fs named the directory.
    if [[ $program == mivexfuse && $(_mivex_names_before) -eq 1 &&
        " ${words[*]} " != *" --mount-fs"[\ =]* ]]; then
        _filedir -d
    else
        _filedir
    fi
}

complete -F _mivex mkmivex unmivex mivexfuse
