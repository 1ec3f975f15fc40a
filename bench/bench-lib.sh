# Pieces the benchmark scripts share: sourced by them, never run alone.

# need_built DIR PROGRAM...: ends the script unless each program is built in DIR.
need_built() {
  local dir=$1
  shift
  for program; do
    [[ -x $dir/$program ]] || { echo "missing $dir/$program: build first" >&2; exit 1; }
  done
}

# The server under test, started by the script with its pid in server_pid:
# stop_server ends and reaps it, if one runs.
server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
