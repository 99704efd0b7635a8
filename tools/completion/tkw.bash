# bash completion for tkw: its options while they lead, then the program's
# switches. The line is split at blanks only, since "=" belongs to both.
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
      --trace) candidates=($(compgen -f -- "${cur#*=}")) ;;
      --list-ports) candidates=(json) ;;
    esac
    candidates=("${candidates[@]/#/$name=}")
  elif [[ -n $options && $cur == -* ]]; then
    candidates=(--port= --com1= --com2= --com3= --com4= --list-ports --fast --trace=
      --modem-fault= --line-noise= --adapter= --events= --help --version --)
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
