#!/usr/bin/env bash
# Fingerprints an image sequence on a Slurm cluster as an array job of
# parts, then runs a duplicate search over the parts once every one has
# succeeded.  Installed beside the tools as tobrik-slurm-fingerprints.
#
# Each part runs fingerprintImages -threads $SLURM_CPUS_PER_TASK -part K/N on
# the CPUs Slurm gave it and writes <printsDir>/prints-K.csv; the merge job
# (foldReport or makeFoldLabels with -fingerprints <printsDir>) depends on
# the array with afterok, so it runs only when all parts exited 0.  The
# sequence, its images and <printsDir> must be on a folder every node sees at
# the same path (NFS, Lustre); the jobs run in the folder the script was
# started in, and the tools are called by their full paths, so the nodes'
# own PATH does not matter.
set -euo pipefail

me=$(basename "$0")

usage() {
  cat >&2 <<EOF
USAGE: $me [OPTIONS] <imageSeq> <printsDir> <mergeTool> [<merge arguments>...]
OPTIONS:
  -parts <N>          :: the number of parts, 1 to 1000000 (default :: 8)
  -cpusPerPart <C>    :: the CPUs of each part (--cpus-per-task), and its decoding threads (default :: 4)
  -partition <P>      :: the partition of the jobs (default :: the cluster's default)
  -sbatchArgs <ARGS>  :: more sbatch arguments for every job, split at spaces ("--time=2:00:00 --mem=8G")
  -array <LIST>       :: submit only these parts (an --array list such as 3,500,999 or 1-4) and the merge
  -wait               :: wait for the merge; status 0 when it succeeded, 1 when it or a part failed
  -dryRun             :: print the sbatch commands instead of running them
  -h, --help          :: print this text and stop

<mergeTool> is foldReport or makeFoldLabels; it runs as
  <mergeTool> -fingerprints <printsDir> <merge arguments>
after every part succeeded, its arguments as given (with -duplicates).
The parts write <printsDir>/prints-K.csv, the logs go to <printsDir>/logs.
The sequence, the images and <printsDir> must be on a folder that every node
sees at the same path.
EOF
}

# Prints the usage after an -E- line and stops with the tools' status for
# arguments that do not fit.
refuse() {
  echo "-E- $*" >&2
  usage
  exit 255
}

fail() {
  echo "-E- $*" >&2
  exit 1
}

parts=8
cpus=4
partition=
sbatch_args=()
array=
wait_for_merge=0
dry_run=0
positional=()
while (($# > 0)); do
  case $1 in
    -h | --help)
      usage
      exit 0
      ;;
    -parts | -cpusPerPart | -partition | -sbatchArgs | -array)
      (($# >= 2)) || refuse "$1 needs a value"
      case $1 in
        -parts) parts=$2 ;;
        -cpusPerPart) cpus=$2 ;;
        -partition) partition=$2 ;;
        -sbatchArgs) read -r -a more <<<"$2" && sbatch_args+=("${more[@]}") ;;
        -array) array=$2 ;;
      esac
      shift 2
      ;;
    -wait)
      wait_for_merge=1
      shift
      ;;
    -dryRun)
      dry_run=1
      shift
      ;;
    -*)
      refuse "unknown option $1"
      ;;
    *)
      positional+=("$1")
      shift
      if ((${#positional[@]} == 3)); then
        positional+=("$@")
        break
      fi
      ;;
  esac
done

((${#positional[@]} >= 3)) ||
  refuse "expected at least 3 arguments (<imageSeq> <printsDir> <mergeTool>), got ${#positional[@]}"
[[ $parts =~ ^[1-9][0-9]{0,6}$ ]] && ((parts <= 1000000)) ||
  refuse "-parts needs a whole number from 1 to 1000000, got \"$parts\""
[[ $cpus =~ ^[1-9][0-9]{0,3}$ ]] && ((cpus <= 1024)) ||
  refuse "-cpusPerPart needs a whole number from 1 to 1024, got \"$cpus\""
if [[ -n $array ]]; then
  [[ $array =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] ||
    refuse "-array needs a list of part numbers and ranges such as 3,500,999 or 1-4, got \"$array\""
  for item in ${array//,/ }; do
    for k in ${item/-/ }; do
      ((10#$k >= 1 && 10#$k <= parts)) ||
        refuse "-array: part $k is not one of the $parts parts"
    done
  done
fi

image_seq=${positional[0]}
prints_dir=${positional[1]}
merge_tool=${positional[2]}
merge_args=("${positional[@]:3}")
case $merge_tool in
  foldReport | makeFoldLabels) ;;
  *) refuse "<mergeTool> is foldReport or makeFoldLabels, got \"$merge_tool\"" ;;
esac
# Checked here, not when the merge fails after every part has run.
has_duplicates=0
for arg in "${merge_args[@]}"; do
  case $arg in
    -duplicates) has_duplicates=1 ;;
    -fingerprints) refuse "$merge_tool gets -fingerprints $prints_dir from this script; leave it out of the merge arguments" ;;
  esac
done
((has_duplicates)) ||
  refuse "$merge_tool needs -duplicates among the merge arguments: without it the merge cannot read the parts"

# The tools beside this script (an installation), else those on PATH.
here=$(dirname "$(readlink -f "$0")")
tool_path() {
  if [[ -x $here/$1 ]]; then
    echo "$here/$1"
  elif command -v "$1" >/dev/null; then
    readlink -f "$(command -v "$1")"
  else
    fail "cannot find $1: neither beside $me nor on PATH"
  fi
}
fingerprint_tool=$(tool_path fingerprintImages)
merge_path=$(tool_path "$merge_tool")

[[ -f $image_seq ]] || fail "cannot read image sequence $image_seq: no such file"
image_seq=$(readlink -f "$image_seq")
if ((dry_run == 0)); then
  mkdir -p "$prints_dir/logs" || fail "cannot create $prints_dir/logs"
fi
prints_dir=$(realpath -m "$prints_dir")

# The merge reads every *.csv of the folder: parts of an earlier run with
# more parts would be read with these.
for file in "$prints_dir"/*.csv; do
  [[ -e $file ]] || continue
  name=${file##*/}
  if [[ ! $name =~ ^prints-([0-9]+)\.csv$ ]] || ((10#${BASH_REMATCH[1]} > parts)); then
    fail "$prints_dir holds $name, which is no part of $parts: the merge would read it; remove it or take another folder"
  fi
done

common=(--parsable --chdir="$PWD" --cpus-per-task="$cpus")
[[ -z $partition ]] || common+=(--partition="$partition")
common+=("${sbatch_args[@]}")

# A part asking for more CPUs than any node of the partition has would wait
# for ever without a word; say so now.
if ((dry_run == 0)) && command -v sinfo >/dev/null; then
  if [[ -n $partition ]]; then
    most=$(sinfo -h -N -p "$partition" -o '%c' | sort -n | tail -1)
  else
    most=$(sinfo -h -N -o '%c %P' | awk '$2 ~ /\*$/ {print $1}' | sort -n | tail -1)
  fi
  most=${most%+}
  if [[ $most =~ ^[0-9]+$ ]] && ((cpus > most)); then
    fail "-cpusPerPart $cpus: the nodes of partition ${partition:-(default)} have at most $most CPUs, so no part could ever start"
  fi
fi

# The job scripts: the tools by their full paths, every argument quoted.
part_command=$(printf '%q ' "$fingerprint_tool" -threads)
part_command+='"$SLURM_CPUS_PER_TASK" -part "$SLURM_ARRAY_TASK_ID/'$parts'" '
part_command+=$(printf '%q ' "$image_seq")
part_command+=$(printf '%q' "$prints_dir/prints-")'"$SLURM_ARRAY_TASK_ID.csv"'
merge_command=$(printf '%q ' "$merge_path" -fingerprints "$prints_dir" "${merge_args[@]}")

array_submit=(sbatch "${common[@]}" --array="${array:-1-$parts}"
  --job-name=tobrik-prints --output="$prints_dir/logs/part-%a.log"
  --wrap="exec $part_command")

if ((dry_run == 1)); then
  printf '%q ' "${array_submit[@]}"
  echo
  printf '%q ' sbatch "${common[@]}" --dependency=afterok:ARRAY_JOB \
    --job-name=tobrik-merge --output="$prints_dir/logs/merge.log" \
    --wrap="exec $merge_command"
  echo
  exit 0
fi

command -v sbatch >/dev/null || fail "cannot find sbatch: is this a Slurm login node?"
array_job=$("${array_submit[@]}") || fail "sbatch refused the parts"
array_job=${array_job%%;*}
merge_job=$(sbatch "${common[@]}" --dependency=afterok:"$array_job" \
  --job-name=tobrik-merge --output="$prints_dir/logs/merge.log" \
  --wrap="exec $merge_command") ||
  fail "sbatch refused the merge (the parts are job $array_job)"
merge_job=${merge_job%%;*}
echo "--- submitted parts ${array:-1-$parts} of $parts as job $array_job and the merge as job $merge_job, which runs once every part succeeded; logs in $prints_dir/logs" >&2

((wait_for_merge == 1)) || exit 0

# Returns the field $2 of job $1 as scontrol shows it (empty once gone).
job_field() {
  scontrol -o show job "$1" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$2=//p" | head -1
}

# The parts missing from the folder, as an --array list.
missing_parts() {
  local k list=
  for ((k = 1; k <= parts; ++k)); do
    [[ -s $prints_dir/prints-$k.csv ]] || list+=${list:+,}$k
  done
  echo "$list"
}

while :; do
  state=$(job_field "$merge_job" JobState)
  reason=$(job_field "$merge_job" Reason)
  case $state in
    COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | "") break ;;
  esac
  if [[ $reason == DependencyNeverSatisfied ]]; then
    scancel "$merge_job" || true
    missing=$(missing_parts)
    if [[ -z $missing ]]; then
      fail "a part failed, so the merge (job $merge_job) was cancelled; its log in $prints_dir/logs says why"
    elif [[ $missing == *,* ]]; then
      said="parts $missing are missing; resubmit them"
    else
      said="part $missing is missing; resubmit it"
    fi
    fail "a part failed, so the merge (job $merge_job) was cancelled: $said with -array $missing (logs in $prints_dir/logs)"
  fi
  sleep 1
done
exit_code=$(job_field "$merge_job" ExitCode)
if [[ $state == COMPLETED && ${exit_code:-0:0} == 0:0 ]]; then
  echo "--- the merge (job $merge_job) succeeded; its log: $prints_dir/logs/merge.log" >&2
  exit 0
fi
fail "the merge (job $merge_job) ended ${state:-out of sight} with exit code ${exit_code:-unknown}; its log: $prints_dir/logs/merge.log"
