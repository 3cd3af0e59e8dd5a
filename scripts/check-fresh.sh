#!/usr/bin/env bash
# Runs the README's two quick-start commands on a machine that has never
# seen the project: a fresh Debian 12 minbase root, made once with
# debootstrap and kept as a tarball, unpacked anew for every check.
#
#   bash scripts/check-fresh.sh [checkout]
#
# The committed HEAD of the checkout (default: this one) is cloned into the
# root from outside (minbase has no git).  The root gets this machine's own
# apt sources, read from its apt configuration now, so no mirror is written
# here.  The commands are read from the README's "Quick start" section, so
# the check and the README cannot drift apart, and each runs as root in the
# project folder with a clean environment and a time limit:
#   - in one root, in the README's order, then the first again (that run
#     must install nothing);
#   - in a second root, in the opposite order.
# Prints each command's status and time and the end of the log of one that
# failed; exits 1 when a command fails, when the test command prints no
# passing summary, or when a repeated run installs anything.
#
# Needs root (debootstrap, chroot, mount).  Environment:
#   TOBRIK_FRESH_CACHE   where the pristine root's tarball is kept
#                        (default /var/cache/tobrik-fresh)
#   TOBRIK_FRESH_LIMIT   seconds each command may take (default 900)
#   TOBRIK_FRESH_ORDERS  "forward", "reverse" or "forward reverse" (default)
source "$(dirname "$0")/lib/common.sh"

checkout=$(cd "${1:-$(dirname "$0")/..}" && git rev-parse --show-toplevel)
cache=${TOBRIK_FRESH_CACHE:-/var/cache/tobrik-fresh}
limit=${TOBRIK_FRESH_LIMIT:-900}
read -r -a orders <<<"${TOBRIK_FRESH_ORDERS:-forward reverse}"

[[ "$(id -u)" == 0 ]] || die "needs root (debootstrap, chroot and mount)"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ $codename == bookworm ]] ||
  die "this machine runs '${codename:-unknown}', not Debian 12 (bookworm): its apt sources cannot serve a bookworm root"

# --- The quick-start commands, from the README -----------------------------
mapfile -t commands < <(
  awk '/^## /{inside = ($0 ~ /^## Quick start/)} inside && /^    [^ ]/{sub(/^    /, ""); print}' \
    "$checkout/README.md")
((${#commands[@]} == 2)) ||
  die "README.md's Quick start section holds ${#commands[@]} indented commands, not 2: ${commands[*]:-none}"
test_command=""
for command in "${commands[@]}"; do
  [[ $command == *test* ]] && test_command=$command
done
[[ -n $test_command ]] || die "no quick-start command runs the tests: ${commands[*]}"

# --- This machine's apt sources ----------------------------------------------
# One "deb URI SUITE COMPONENT" line per Packages index apt would fetch for
# a bookworm suite (the security suite included); other repositories this
# machine may have are left out of the fresh root.
sources=$(apt-get indextargets --format '$(TARGET_OF) $(CREATED_BY) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
  awk -v codename="$codename" '$1 == "deb" && $2 == "Packages" &&
    ($4 == codename || index($4, codename "-") == 1) {print "deb " $3 " " $4 " " $5}' | sort -u)
[[ -n $sources ]] || die "apt's configuration on this machine names no source for $codename"
mirror=$(awk -v suite="$codename" '$3 == suite {print $2; exit}' <<<"$sources")
[[ -n $mirror ]] || die "apt's configuration on this machine names no source for the suite $codename itself"

# --- The pristine root, made once -------------------------------------------
pristine=$cache/$codename-minbase.tar
if [[ ! -s $pristine ]]; then
  if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  mkdir -p "$cache"
  building=$(mktemp -d "$cache/build.XXXXXX")
  say "making a $codename minbase root with debootstrap from $mirror (once; kept as $pristine)"
  start=$SECONDS
  if ! debootstrap --variant=minbase "$codename" "$building/root" "$mirror" >"$building/log" 2>&1; then
    tail -n 20 "$building/log" >&2
    rm -rf --one-file-system "$building"
    die "debootstrap failed (log above)"
  fi
  tar -C "$building/root" -cf "$building/root.tar" .
  mv "$building/root.tar" "$pristine"
  rm -rf --one-file-system "$building"
  say "made the pristine root in $((SECONDS - start)) s"
fi

# --- Roots, mounts, and their removal on every exit path ---------------------
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tobrik-fresh.XXXXXX")
mounted=()

# Unmounts, innermost first, everything this script mounted; true when none
# is left.
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
  ! awk -v w="$work/" 'index($2, w) == 1 {found = 1} END {exit !found}' /proc/mounts
}

running=""
cleanup() {
  trap - EXIT INT TERM
  if [[ -n $running ]]; then
    # timeout passes the signal on to the command and ends it.
    kill -TERM "$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
  fi
  if unmount_all; then
    rm -rf --one-file-system "$work"
  else
    say "left $work in place: something is still mounted under it"
  fi
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

# Makes a fresh root at $1 holding a clone of the checkout's HEAD.
make_root() {
  local root=$1
  mkdir -p "$root"
  tar -C "$root" -xf "$pristine"
  printf '%s\n' "$sources" >"$root/etc/apt/sources.list"
  rm -f "$root"/etc/apt/sources.list.d/*
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  git clone --quiet --no-hardlinks "$checkout" "$root/root/tobrik"
  local what
  for what in proc sys dev; do
    mkdir -p "$root/$what"
  done
  mount -t proc proc "$root/proc"
  mounted+=("$root/proc")
  mount -t sysfs sysfs "$root/sys"
  mounted+=("$root/sys")
  mount --bind /dev "$root/dev"
  mounted+=("$root/dev")
  # apt logs through a pseudo-terminal; without one it prints an error line.
  mount --bind /dev/pts "$root/dev/pts"
  mounted+=("$root/dev/pts")
}

# Runs command $2 in root $1, logging to $3; prints its status and time.
# Sets `status`.
run_in_root() {
  local root=$1 command=$2 log=$3 start=$SECONDS
  status=0
  # In the background, so that an interrupt reaches the traps at once (bash
  # runs them only after a foreground command ends) and they can stop it.
  timeout --kill-after=10 "$limit" chroot "$root" /usr/bin/env -i \
    HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} \
    bash -c "cd /root/tobrik && $command" </dev/null >"$log" 2>&1 &
  running=$!
  wait "$running" || status=$?
  running=""
  local verdict="exit $status"
  ((status != 124)) || verdict="timed out after $limit s"
  say "  $command: $verdict, $((SECONDS - start)) s"
}

failures=0
# Runs command $2 in root $1 and checks what it printed.  $3 is "again" for a
# repeated run, which must install nothing.
check() {
  local root=$1 command=$2 repeat=${3:-} log
  log=$(mktemp "$work/log.XXXXXX")
  run_in_root "$root" "$command" "$log"
  local problem=""
  if ((status != 0)); then
    problem="exited $status"
  elif [[ $command == "$test_command" ]] && ! grep -q '100% tests passed' "$log"; then
    problem="printed no passing test summary"
  elif [[ $repeat == again ]] && grep -q '^setup.sh: installing' "$log"; then
    problem="installed packages when run again"
  fi
  if [[ -n $problem ]]; then
    failures=$((failures + 1))
    if [[ -s $log ]]; then
      say "  FAILED: $command $problem; the end of its log:"
      tail -n 30 "$log" | sed 's/^/    | /' >&2
    else
      say "  FAILED: $command $problem and printed nothing at all"
    fi
  fi
}

say "checking $(git -C "$checkout" rev-parse --short HEAD) of $checkout on fresh $codename roots"
for order in "${orders[@]}"; do
  root=$work/$order
  case $order in
    forward) sequence=("${commands[0]}" "${commands[1]}") ;;
    reverse) sequence=("${commands[1]}" "${commands[0]}") ;;
    *) die "TOBRIK_FRESH_ORDERS: unknown order '$order' (forward or reverse)" ;;
  esac
  say "a fresh root, $order order:"
  make_root "$root"
  check "$root" "${sequence[0]}"
  check "$root" "${sequence[1]}"
  if [[ $order == forward ]]; then
    check "$root" "${sequence[0]}" again
  fi
  unmount_all || die "cannot unmount what was mounted under $root"
  rm -rf --one-file-system "$root"
done

if ((failures > 0)); then
  die "$failures quick-start run(s) failed on a fresh machine"
fi
say "the README's quick-start commands passed on fresh $codename roots (${orders[*]} order)"
