# bash completion for the bgzftools commands: csi2-dump, csi1-dump, tbi-dump, posidx-make,
# posidx-seek and posidx-print. Installed once per command name in
# share/bash-completion/completions/, where bash-completion loads it when that command is
# first completed; it can also be sourced by hand. Needs nothing from bash-completion.

# File and folder names that start with the current word, quoted by readline as needed.
_bgzftools_files() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$1"))
}

_bgzftools() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local opts takes_file takes_number takes_name=' '
  case ${COMP_WORDS[0]##*/} in
    csi2-dump | csi1-dump | tbi-dump)
      opts='-h --help --version --names --stats --json --check --data --plot --ref -q --quiet
            --progress -@ --threads --'
      takes_file=' --check --data --plot '
      takes_name=' --ref '
      takes_number=' -@ --threads '
      ;;
    posidx-make)
      opts='-@ --threads --check -q --quiet --progress -h --help --version'
      takes_file=' '
      takes_number=' -@ --threads '
      ;;
    posidx-seek)
      opts='-r --records -R --regions-file -@ --threads -h --help --version'
      takes_file=' -R --regions-file '
      takes_number=' -@ --threads '
      ;;
    posidx-print)
      opts='-o --output -h --help --version --'
      takes_file=' -o --output '
      takes_number=' '
      ;;
    *)
      return 1
      ;;
  esac

  # After "--" every word is a file.
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      _bgzftools_files "$cur"
      return 0
    fi
  done
  # The value of an option: a file, or a thread count.
  if [[ -n $prev && $takes_file == *" $prev "* ]]; then
    _bgzftools_files "$cur"
    return 0
  fi
  if [[ -n $prev && $takes_number == *" $prev "* ]]; then
    local cpus
    cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null) || cpus=4
    COMPREPLY=($(compgen -W "$(seq 0 "${cpus:-4}")" -- "$cur"))
    return 0
  fi
  # A reference name is in the index: nothing to offer from here.
  if [[ -n $prev && $takes_name == *" $prev "* ]]; then
    COMPREPLY=()
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return 0
  fi
  # Operands: the index, the VCF and its index, or posidx-seek's queries after them.
  _bgzftools_files "$cur"
  return 0
}

complete -F _bgzftools csi2-dump csi1-dump tbi-dump posidx-make posidx-seek posidx-print
