# Sourced by the project's scripts: strict mode, and a line on standard
# error naming the script, the line, the command and its status whenever a
# command fails, so that no script of the project ever stops silently.
set -Eeuo pipefail

tobrik_script=$(basename "${BASH_SOURCE[1]:-$0}")

tobrik_on_error() {
  local status=$1 line=$2 command=$3
  # A failing subshell is reported once, by the script that runs it.
  if ((BASH_SUBSHELL > 0)); then
    exit "$status"
  fi
  echo "$tobrik_script: failed at line $line with status $status: $command" >&2
  exit "$status"
}
trap 'tobrik_on_error $? $LINENO "$BASH_COMMAND"' ERR

# Prints "<script>: <text>" on standard error.
say() {
  echo "$tobrik_script: $*" >&2
}

# Prints the message and exits with status 1.
die() {
  say "$*"
  exit 1
}
