#!/usr/bin/env bash
# Runs the README's Slurm example on a one-node Slurm cluster made on this
# machine, and checks that the report merged from the parts equals a whole
# run's, byte for byte.
#
# Installs slurm-wlm and munge (through setup.sh, their services kept from
# starting), builds and installs the tools into a scratch prefix, and starts
# munged, slurmctld and slurmd by hand (no systemd here), all their files in
# a scratch folder outside /root, on ports no one listens on.  Every daemon
# it started is stopped by its pid on the way out, also after a failure; so
# is a cgroup file system it had to mount for slurmd.  Needs root.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
repo=$PWD
[[ $(id -u) == 0 ]] || die "needs root: it installs packages and starts the Slurm daemons"

scratch=$(mktemp -d /tmp/tobrik_slurm_XXXXXX)
chmod 755 "$scratch"
pids=()
mounted_cgroup=
made_policy=

# Prints the pids of the job steps of this cluster still running: the
# slurmstepd processes that slurmd started with this check's SLURM_CONF;
# with "ending", also those whose environment can no longer be read (a step
# on its way out).
job_steps() {
  local dir environment
  for dir in /proc/[0-9]*; do
    [[ $(cat "$dir/comm" 2>/dev/null) == slurmstepd ]] || continue
    environment=$({ tr '\0' '\n' <"$dir/environ"; } 2>/dev/null) || true
    if grep -qxF "SLURM_CONF=$scratch/slurm.conf" <<<"$environment" ||
      [[ ${1:-} == ending && -z $environment ]]; then
      echo "${dir#/proc/}"
    fi
  done
}

# Stops the daemons (TERM, then KILL after 10 seconds) once the job steps
# have ended, unmounts what was mounted and removes the scratch folder.
cleanup() {
  local status=$? pid waited
  for ((waited = 0; waited < 100; ++waited)); do
    [[ -z $(job_steps ending) ]] && break
    sleep 0.1
  done
  for pid in $(job_steps); do
    say "job step $pid still runs; stopping it"
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for ((waited = 0; waited < 100; ++waited)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      say "daemon $pid did not stop on TERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  ((${#pids[@]} == 0)) || say "stopped the daemons it started (pids ${pids[*]})"
  [[ -z $mounted_cgroup ]] || umount "$mounted_cgroup" || true
  [[ -z $made_policy ]] || rm -f "$made_policy"
  if ((status != 0)); then
    for log in "$scratch"/*.log "$scratch"/*.out "$scratch"/work/prints/logs/*.log; do
      [[ -f $log ]] || continue
      echo "== $log" >&2
      tail -20 "$log" >&2
    done
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT

# Packages: a service that a package's install would start is kept from it,
# so that no system daemon outlives the check.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  made_policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' >"$made_policy"
  chmod 755 "$made_policy"
fi
TOBRIK_EXTRA_PACKAGES="slurm-wlm munge" bash scripts/setup.sh
TOBRIK_BUILD_TARGETS="crossSplit makeImageSequence makeFoldLabels foldReport fingerprintImages" \
  bash scripts/build.sh build >/dev/null
cmake --install build --prefix "$scratch/usr" >/dev/null
export PATH="$scratch/usr/bin:$PATH"

# slurmd reads the node's resources through a cgroup file system.
if ! grep -q ' cgroup2\? ' /proc/mounts; then
  mount -t cgroup2 none /sys/fs/cgroup
  mounted_cgroup=/sys/fs/cgroup
fi

# munged: its key, socket, log and seed in the scratch folder.
mkdir -m 700 "$scratch/munge"
head -c 1024 /dev/urandom >"$scratch/munge/munge.key"
chmod 400 "$scratch/munge/munge.key"
socket=$scratch/munge/munge.socket
munged -F -f --socket="$socket" --key-file="$scratch/munge/munge.key" \
  --log-file="$scratch/munged.log" --pid-file="$scratch/munge/munged.pid" \
  --seed-file="$scratch/munge/munged.seed" >>"$scratch/munged.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; ++i)); do
  [[ -S $socket ]] && break
  sleep 0.1
done
munge -S "$socket" -n | unmunge -S "$socket" >/dev/null ||
  die "munged does not answer on $socket"

# Two free ports in a range of their own.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for ((try = 0; try < 50; ++try)); do
  port=$((20000 + RANDOM % 20000))
  port_free "$port" && port_free $((port + 1)) && break
done

host=$(hostname -s)
mkdir "$scratch/state" "$scratch/spool"
export SLURM_CONF=$scratch/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=tobrik
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmctldPort=$port
SlurmdPort=$((port + 1))
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=tobrik1 NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=tobrik Nodes=tobrik1 Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -i >>"$scratch/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N tobrik1 >>"$scratch/slurmd.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 300; ++i)); do
  [[ $(sinfo -h -N -o %T 2>/dev/null) == idle ]] && break
  sleep 0.1
done
[[ $(sinfo -h -N -o %T) == idle ]] || die "the node did not come up: $(sinfo -N 2>&1)"
say "slurmctld, slurmd and munged run (pids ${pids[*]}), one node of $(nproc) CPUs"

# A small collection on the shared folder: the shipped frames, one of them
# copied into another clip (a duplicate that leaks), with the times kept.
work=$scratch/work
mkdir "$work"
cp -rp examples/frames "$work/frames"
cp -p "$work/frames/clip_01/frame_000.png" "$work/frames/clip_03/copy.png"
cd "$work"
makeImageSequence frames images.xml 2>/dev/null
makeFoldLabels -folds 3 images.xml labels.txt >/dev/null 2>&1
foldReport -duplicates images.xml labels.txt whole >/dev/null 2>&1

# The README's example, as written there.
example=$(grep -m1 '^tobrik-slurm-fingerprints ' "$repo/README.md") ||
  die "the README has no tobrik-slurm-fingerprints example"
say "running: $example"
eval "$example"
compared=()
for whole in whole.*; do
  ext=${whole#whole.}
  cmp "$whole" "report.$ext" ||
    die "report.$ext merged from the parts differs from the whole run's"
  compared+=("$ext")
done
((${#compared[@]} >= 3)) || die "the whole run wrote only ${compared[*]}"
say "the merged report equals the whole run's (${compared[*]})"

# A part lost: the merge names it with the --array list to resubmit.
rm prints/prints-3.csv
status=0
foldReport -duplicates -fingerprints prints images.xml labels.txt lost 2>lost.err || status=$?
((status == 1)) && grep -q 'part 3 of 8 is missing; resubmit it with --array=3$' lost.err ||
  die "a missing part was not named: status $status, $(cat lost.err)"
# A part that fails keeps the merge from running; -wait says which part,
# and resubmitting it alone with -array completes the merge.  Part 2 cannot
# write its file, whose name is a link into a folder that does not exist (a
# part whose images do not decode is written, with its warning: running it
# again would not help).
printf '%s\n' '<ImageSequence dir="frames">' '<Image name="clip_01/frame_000.png"/>' \
  '<Image name="clip_02/later.png"/>' '</ImageSequence>' >late.xml
printf '2 2\n1 0 0 1 1\n2 1 1 1 2\n' >late.txt
cp -p frames/clip_02/frame_000.png frames/clip_02/later.png
mkdir -p late
ln -s /nonexistent/tobrik-check/prints-2.csv late/prints-2.csv
status=0
tobrik-slurm-fingerprints -parts 2 -cpusPerPart 1 -wait late.xml late \
  foldReport -duplicates late.xml late.txt lateReport 2>late.err || status=$?
((status == 1)) && grep -q 'cancelled: part 2 is missing; resubmit it with -array 2 ' late.err ||
  die "a failed part was not named: status $status, $(cat late.err)"
[[ ! -e lateReport.json ]] || die "the merge ran although a part failed"
rm late/prints-2.csv
tobrik-slurm-fingerprints -parts 2 -cpusPerPart 1 -array 2 -wait late.xml late \
  foldReport -duplicates late.xml late.txt lateReport 2>late.err ||
  die "the resubmitted part did not complete the merge: $(cat late.err)"
[[ -s lateReport.json ]] || die "the resubmitted part's merge wrote no report"
say "a failed part stopped the merge, and resubmitting it alone completed it"

# A part that no node can hold is refused at once, not left pending.
status=0
tobrik-slurm-fingerprints -cpusPerPart $(($(nproc) + 1)) images.xml p2 \
  foldReport -duplicates images.xml labels.txt r2 2>big.err || status=$?
((status == 1)) && grep -q 'no part could ever start' big.err ||
  die "a part larger than the node was not refused: status $status, $(cat big.err)"
cd "$repo"
say "passed; stopping the daemons"
