# bash completion for tkw, tkw-modem, tkw-campaign, tkw-trace, tkw-fleet,
# tkw-firmware, tkw-records and tkw-station,
# installed once under each program's name. tkw: its options while they lead,
# then the program's switches; the line is split at blanks only, since "="
# belongs to both. The others: the options their own --help lists. Fault
# names come from tkw-modem's --help, which prints the modem's catalogue.

# The simulated modem's faults, as the installed tkw-modem names them.
_tkw_faults() {
  local modem
  modem=$(command -v tkw-modem) || return 0
  "$modem" --help 2>/dev/null | sed -n '/^Faults:/,$p' | sed 's/^Faults://' | tr ',' '\n' |
    sed 's/^[[:space:]]*//; s/[[:space:]]*$//' | grep -v '^$'
}

_tkw() {
  local line=${COMP_LINE:0:COMP_POINT} word i options=1
  local -a words candidates
  read -ra words <<<"$line"
  if [[ ${#words[@]} -eq 0 || $line =~ [[:space:]]$ ]]; then words+=(""); fi
  local cur=${words[-1]}
  # Past a lone -- or a word that is not an option, only switches follow.
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    word=${words[i]}
    if [[ $word == -- || $word != --* ]]; then options=; break; fi
  done
  if [[ -n $options && $cur == --*=* ]]; then
    local name=${cur%%=*}
    case $name in
      --port | --com[1-4])
        candidates=($(compgen -G '/dev/tty[USA]*'; compgen -G '/dev/serial/by-id/*'))
        if [[ $name == --com* ]]; then candidates+=(none modem); fi ;;
      --trace | --events) candidates=($(compgen -f -- "${cur#*=}")) ;;
      --firmware) candidates=($(compgen -d -- "${cur#*=}")) ;;
      --modem-fault) candidates=($(_tkw_faults)) ;;
      --list-ports) candidates=(json) ;;
    esac
    candidates=("${candidates[@]/#/$name=}")
  elif [[ -n $options && $cur == -* ]]; then
    candidates=(--port= --com1= --com2= --com3= --com4= --list-ports --fast --trace=
      --modem-fault= --line-noise= --adapter= --events= --firmware= --help --version --)
  else
    candidates=(/c=1 /c=2 /c=3 /c=4 /i=2 /i=3 /i=4 /i=5 /i=7 /a= /b=9600 /b=19200
      /b=38400 /b=57600 /b=115200 /q /p /?)
  fi
  # Bash replaces only what follows the last "=" or ":" of the word.
  local prefix=${cur%"${cur##*[=:]}"}
  COMPREPLY=()
  for word in "${candidates[@]}"; do
    if [[ $word == "$cur"* ]]; then COMPREPLY+=("${word#"$prefix"}"); fi
  done
  if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then compopt -o nospace; fi
}
complete -F _tkw tkw

# The options a program's --help lists: "  --name=VALUE", "  --name VALUE",
# "  -h, --help". An option written with "=" takes its value after it.
_tkw_help_options() {
  "$1" --help 2>/dev/null | sed -nE 's/^ +(-[a-zA-Z], )?(--[a-z][a-z-]*)(=?).*/\2\3/p'
}

# What the value of an option is: a file, a fault, or nothing to offer.
_tkw_option_values() {
  case $1 in
    --trace | --events | --csv | --svg | --png | --out | --tkw | --records | --labels | \
      --output | --slots | --token-file | --config) compgen -f -- "$2" ;;
    --firmware) compgen -d -- "$2" ;;
    --status) compgen -W "ok failed stopped" -- "$2" ;;
    --format) compgen -W "csv json" -- "$2" ;;
    --fault) compgen -W "$(_tkw_faults)" -- "$2" ;;
  esac
}

_tkw_program() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= program=${COMP_WORDS[0]} name
  if ((COMP_CWORD > 0)); then prev=${COMP_WORDS[COMP_CWORD - 1]}; fi
  COMPREPLY=()
  # bash splits "--fault=x" into "--fault" "=" "x"; take the pieces back.
  if [[ $cur == = ]]; then
    name=$prev cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    name=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    name=${cur%%=*} cur=${cur#*=}
  fi
  if [[ -n $name ]]; then
    COMPREPLY=($(_tkw_option_values "$name" "$cur"))
    return
  fi
  # An option that takes its value as the next word ("--svg OUT").
  if [[ $prev == --* ]] && "$program" --help 2>/dev/null | grep -qE "^ +(-[a-zA-Z], )?$prev [A-Z]"; then
    COMPREPLY=($(_tkw_option_values "$prev" "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_tkw_help_options "$program")" -- "$cur"))
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then compopt -o nospace; fi
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _tkw_program tkw-modem tkw-campaign tkw-trace tkw-fleet tkw-station

# tkw-firmware: its command first, then what the command takes (HEX files
# and pack's options; a package folder).
_tkw_firmware() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  if ((COMP_CWORD > 0)); then prev=${COMP_WORDS[COMP_CWORD - 1]}; fi
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "pack show check --help --version" -- "$cur"))
    return
  fi
  case ${COMP_WORDS[1]} in
    pack)
      if [[ $prev == -o || $prev == --output ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
      elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--name= --version= --output= -o" -- "$cur"))
        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then compopt -o nospace; fi
      else
        COMPREPLY=($(compgen -f -X '!*.[hH][eE][xX]' -- "$cur") $(compgen -d -- "$cur"))
      fi ;;
    show | check) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -d -- "$cur")) ;;
  esac
}
complete -F _tkw_firmware tkw-firmware

# tkw-records: its command first (after --records), then that command's
# options from its own --help.
_tkw_records() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= command= i
  if ((COMP_CWORD > 0)); then prev=${COMP_WORDS[COMP_CWORD - 1]}; fi
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      list | show | export | summary | add | sync) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ $cur == = ]]; then
    COMPREPLY=($(_tkw_option_values "$prev" ""))
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    COMPREPLY=($(_tkw_option_values "${COMP_WORDS[COMP_CWORD - 2]}" "$cur"))
  elif [[ $prev == --* && $prev != --json ]] && [[ $cur != -* ]]; then
    COMPREPLY=($(_tkw_option_values "$prev" "$cur"))
  elif [[ -z $command && $cur != -* ]]; then
    COMPREPLY=($(compgen -W "list show export summary add sync" -- "$cur"))
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" $command --help 2>/dev/null |
      sed -nE 's/^ +(-[a-zA-Z], )?(--[a-z][a-z-]*).*/\2/p')" -- "$cur"))
  fi
}
complete -F _tkw_records tkw-records
