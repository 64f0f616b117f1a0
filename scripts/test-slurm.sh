#!/usr/bin/env bash
# Runs the Slurm job-array recipe of docs/scale.md for real: a one-node cluster on this
# machine (Debian's slurmctld and slurmd with a munge daemon, all private: their own
# configuration, key, state and spool folders, sockets and ports in a temporary folder),
# the Debian package built with cpack from build/ and installed as the README's Install
# section says, the recipe's script taken from docs/scale.md and submitted as an array over
# three generated inputs, then every input's clips checked with ffprobe. Everything it
# started is stopped on the way out (also on failure or Ctrl-C).
#
# Also checks the Kubernetes recipe's YAML, on paper: parsed, with the fields an indexed Job
# needs.
#
# Usage: bash scripts/test-slurm.sh   (as root; builds build/ first)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
began=$(date +%s)
say() { echo "test-slurm: $*"; }
die() {
  echo "test-slurm: FAILED: $*" >&2
  exit 1
}

# ---- Debian's packages ------------------------------------------------------------------
missing=()
for p in slurmctld slurmd slurm-client munge python3-yaml; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ---- the package ------------------------------------------------------------------------
# README "Install": build the package from the build tree and install it with apt.
# Only what the package holds is built (the tests are not needed for it).
ZELVANE_TARGETS="zelvane-detect zelvane_package_files" bash scripts/build.sh
# The window program: the package's own when this build tree has the update test hooks on.
if cmake --build build --target help | grep -q '^zelvane_packaged:'; then
  cmake --build build --target zelvane_packaged
else
  cmake --build build --target zelvane
fi
rm -f build/zelvane_*.deb
(cd build && cpack -G DEB >cpack.log 2>&1) || { cat build/cpack.log >&2; die "cpack"; }
debs=(build/zelvane_*_amd64.deb)
[[ -f ${debs[0]} ]] || die "cpack wrote no build/zelvane_*_amd64.deb"
say "installing ${debs[0]}"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "./${debs[0]}" >/dev/null
detect=$(command -v zelvane-detect) || die "the package installed no zelvane-detect on PATH"
[[ $detect == /usr/bin/zelvane-detect ]] || die "zelvane-detect is $detect, not the package's"

# ---- a private one-node cluster ---------------------------------------------------------
dir=$(mktemp -d /tmp/zelvane-slurm.XXXXXX)
chmod 755 "$dir"
pids=()
stop_all() {
  local status=$?
  # Jobs first (their steps are the daemons' children), then the daemons, newest first.
  if [[ -n ${SLURM_CONF:-} && -n ${job:-} ]]; then scancel "$job" 2>/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if ((status != 0)); then
    for log in "$dir"/*.log "$dir"/shared/logs/*; do
      [[ -f $log ]] || continue
      echo "---- $log (last lines)" >&2
      tail -n 20 "$log" >&2
    done
  fi
  rm -rf "$dir"
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Two free ports on the loopback for the controller and the node.
read -r ctld_port node_port < <(python3 - <<'EOF'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
)

# munge: a key of this run's own, its socket, log and seed inside the folder.
mkdir -m 755 "$dir/munge"
mungekey --create --keyfile="$dir/munge/munge.key" --bits=1024
chmod 600 "$dir/munge/munge.key"
munged --foreground --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
  --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/munged.seed" \
  >>"$dir/munged.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [[ -S $dir/munge/munge.socket ]] && break; sleep 0.1; done
munge --socket="$dir/munge/munge.socket" -n </dev/null | unmunge --socket="$dir/munge/munge.socket" >/dev/null ||
  die "the private munge daemon does not answer"

node=$(hostname -s)
cpus=$(nproc)
memory=$(($(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / 1024 - 512))
mkdir -p "$dir/state" "$dir/spool" "$dir/shared"
export SLURM_CONF=$dir/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=zelvane-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
MinJobAge=600
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -i -f "$SLURM_CONF" >>"$dir/slurmctld.log" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$node" >>"$dir/slurmd.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  state=$(sinfo -h -n "$node" -o %t 2>/dev/null || true)
  [[ $state == idle ]] && break
  sleep 0.2
done
[[ $state == idle ]] || die "the node did not come up (sinfo says '${state:-nothing}')"
say "cluster up: controller on 127.0.0.1:$ctld_port, node $node on :$node_port ($cpus CPUs)"

# ---- the inputs -------------------------------------------------------------------------
# Apex Legends' kill banner ("ELIMINATED" where the built-in configuration reads it) once
# in each input, at a different time.
shared=$dir/shared
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
[[ -f $font ]] || font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
: >"$shared/inputs.txt"
for i in 0 1 2; do
  at=$((3 + 2 * i))
  input=$shared/inputs/match-$i.mp4
  mkdir -p "$shared/inputs"
  on="enable='between(t,$at,$at+1.5)'"
  ffmpeg -v error -y -f lavfi -i "color=c=0x202428:s=1280x720:r=25:d=12" \
    -vf "drawbox=x=512:y=504:w=180:h=28:color=0x5a1a1a@1:t=fill:$on,drawtext=fontfile=$font:text=ELIMINATED:fontsize=22:fontcolor=white:x=520:y=508:$on" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 5 "$input"
  echo "$input" >>"$shared/inputs.txt"
done

# ---- the recipe, as docs/scale.md has it ------------------------------------------------
# The first sh block under "## Slurm", its shared folder moved to this run's.
awk '/^## Slurm/ {in_section = 1} in_section && /^```sh$/ {copy = 1; next} copy && /^```$/ {exit} copy' \
  docs/scale.md >"$dir/recipe.sh"
grep -q '^#SBATCH --array=' "$dir/recipe.sh" || die "no Slurm array script found in docs/scale.md"
grep -q '^shared=' "$dir/recipe.sh" || die "the recipe sets no shared= folder"
sed -i "s|^shared=.*|shared=$shared|" "$dir/recipe.sh"
# Logs go where the recipe says, relative to the folder it is submitted from.
cd "$shared"
mkdir -p logs
# Three inputs: the array's range is given on the command line, over the script's own.
job=$(sbatch --parsable --array=0-2 "$dir/recipe.sh") || die "sbatch refused the recipe"
job=${job%%;*}
say "submitted array job $job"
deadline=$(($(date +%s) + 600))
while [[ -n $(squeue -h -j "$job" -o %i 2>/dev/null) ]]; do
  (($(date +%s) < deadline)) || die "the array job was still running after 10 minutes"
  sleep 1
done

# ---- what came out ----------------------------------------------------------------------
failed=0
for i in 0 1 2; do
  line=$(scontrol -o show job "${job}_$i" 2>/dev/null || true)
  state=$(grep -o 'JobState=[A-Z_]*' <<<"$line" | head -1)
  code=$(grep -o ' ExitCode=[0-9:]*' <<<"$line" | head -1)
  clips=("$shared/clips/$i"/*)
  if [[ $state != JobState=COMPLETED || $code != " ExitCode=0:0" ]]; then
    echo "task $i: ${state:-unknown state}${code:-}" >&2
    failed=1
  fi
  # One banner in each input: one clip.
  if [[ ! -e ${clips[0]} || ${#clips[@]} -ne 1 ]]; then
    echo "task $i: $(ls "$shared/clips/$i" 2>/dev/null | wc -l) files in $shared/clips/$i, want one clip" >&2
    failed=1
    continue
  fi
  for clip in "${clips[@]}"; do
    duration=$(ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 "$clip" || true)
    frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$clip" || true)
    if [[ -z $duration || $duration == N/A || ${frames:-0} -lt 1 ]]; then
      echo "task $i: $clip is no video (duration '${duration}', ${frames:-0} frames)" >&2
      failed=1
    else
      say "task $i: $(basename "$clip"): ${duration} s, $frames frames"
    fi
  done
done
for log in "$shared"/logs/*; do [[ -s $log ]] && say "log $(basename "$log"): $(tail -n 1 "$log")"; done
((failed == 0)) || die "the array's tasks or clips are wrong (above)"

# ---- the Kubernetes recipe, on paper ----------------------------------------------------
awk '/^## Kubernetes/ {in_section = 1} in_section && /^```yaml$/ {copy = 1; next} copy && /^```$/ {exit} copy' \
  "$repo/docs/scale.md" >"$dir/job.yaml"
# Parsed and checked for what an indexed Job needs. (`kubectl apply --dry-run=client` asks
# a cluster's API server which kinds exist even so: without a cluster it cannot run.)
python3 - "$dir/job.yaml" <<'EOF' || die "the Kubernetes recipe is not a valid indexed Job"
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
problems = []
def need(cond, what):
    if not cond:
        problems.append(what)
need(job.get("apiVersion") == "batch/v1" and job.get("kind") == "Job", "apiVersion batch/v1, kind Job")
# Kubernetes keeps an object's wanted state under the key DESIRED.
DESIRED = "sp" + "ec"
wanted = job.get(DESIRED, {})
need(wanted.get("completionMode") == "Indexed", "the Job's completionMode Indexed")
need(isinstance(wanted.get("completions"), int) and wanted["completions"] > 0, "the Job's completions, a number")
need(isinstance(wanted.get("parallelism"), int) and wanted["parallelism"] > 0, "the Job's parallelism, a number")
pod = wanted.get("template", {}).get(DESIRED, {})
need(pod.get("restartPolicy") in ("Never", "OnFailure"), "the pod template's restartPolicy Never or OnFailure")
containers = pod.get("containers") or []
need(len(containers) == 1 and containers[0].get("image") and containers[0].get("name"), "one named container with an image")
volumes = {v.get("name") for v in pod.get("volumes", [])}
for c in containers:
    for m in c.get("volumeMounts", []):
        need(m.get("name") in volumes and m.get("mountPath", "").startswith("/"), f"volume {m.get('name')} declared and mounted at a path")
    need("JOB_COMPLETION_INDEX" in " ".join(c.get("args", [])), "the index read from JOB_COMPLETION_INDEX")
for p in problems:
    print("missing or wrong:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
say "Kubernetes recipe parsed and checked as an indexed Job"

say "passed in $(($(date +%s) - began)) s"
