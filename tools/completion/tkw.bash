# bash completion for tkw: its options while they lead, then the program's
# switches.
_tkw() {
  local cur=${COMP_WORDS[COMP_CWORD]} i
  # Past a word that is not an option (or past a lone --), only switches.
  local switches_only=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --) switches_only=1; break ;;
      --*) ;;
      *) switches_only=1; break ;;
    esac
  done
  local switches='/c=1 /c=2 /c=3 /c=4 /i= /a= /b=9600 /b=19200 /b=38400 /b=57600 /b=115200 /q /p /?'
  if [[ -z $switches_only && $cur == --*=* ]]; then
    local value=${cur#*=}
    case ${cur%%=*} in
      --port|--com[1-4])
        local -a ports=(/dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/*)
        [[ ${cur%%=*} == --com* ]] && ports+=(none modem)
        COMPREPLY=($(compgen -W "${ports[*]}" -- "$value")) ;;
      --trace) COMPREPLY=($(compgen -f -- "$value")) ;;
    esac
    return
  fi
  if [[ -z $switches_only && ( $cur == --* || -z $cur ) ]]; then
    COMPREPLY=($(compgen -W '--port= --com1= --com2= --com3= --com4= --list-ports --fast
      --trace= --modem-fault= --line-noise= --help --version --' -- "$cur"))
    [[ -n $cur ]] && { compopt -o nospace 2>/dev/null; return; }
  fi
  COMPREPLY+=($(compgen -W "$switches" -- "$cur"))
  compopt -o nospace 2>/dev/null
}
complete -F _tkw tkw
