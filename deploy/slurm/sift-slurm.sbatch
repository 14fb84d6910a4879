#!/usr/bin/env bash
#SBATCH --job-name=sift
#SBATCH --exclusive
#SBATCH --nodes=2
#SBATCH --time=01:00:00
# sift-slurm.sbatch: one SIFT batch inside one Slurm allocation.
#
#   sbatch [--nodes N ...] sift-slurm.sbatch [--recursive] [--no-skip-existing] IMAGES_DIR OUT_DIR
#
# IMAGES_DIR holds the images: PNG, JPEG, TIFF, WebP, PBM, PGM, PPM, PAM
# (extensions in any case), at its top level, or in its sub-folders too with
# --recursive (or SIFT_RECURSIVE=1). OUT_DIR gets one key file per image in
# IMAGES_DIR's folder structure ("sub/a.jpg" gives OUT_DIR/sub/a.key). An
# image whose key file in OUT_DIR is whole and newer than the image is not
# sent again; --no-skip-existing (or SIFT_SKIP_EXISTING=0) sends every image.
#
# The master, on the first node, prepares each image into the PGM the
# workers read, in the stage folder of the run directory (below), which the
# depots serve; each depot stores key files into the run directory's key
# folder, from where the master moves each confirmed one to OUT_DIR. The run
# directory must be on storage that every node of the allocation sees under
# the same path; IMAGES_DIR and OUT_DIR need only be seen by the first node.
#
# On the allocation's nodes it starts, each as a job step of its own:
#   - a depot on the first node (or on each of the first SIFT_DEPOTS nodes,
#     the master spreading the jobs over them), all serving the one stage
#     folder and storing into the one key folder of the run directory;
#   - workers: one per node, or one per four CPUs of a node when
#     SIFT_WORKERS_PER_NODE=auto (or a number) and SIFT_ADDRESSES gives the
#     extra addresses those workers need (see below);
# then runs the master on the first node, here in the batch script. When the
# master ends, or the job is cancelled or runs out of time, everything it
# started is ended; the job's exit status is the master's (0: every key file
# made and seen in OUT_DIR).
#
# Environment (sbatch passes the submitting shell's environment on):
#   SIFT_BIN_DIR           directory of worker, depot and sift-master (default:
#                          found on PATH, as after an install)
#   SIFT_BUILD_DIR         a build tree instead (worker/worker, depot/depot,
#                          tools/sift-master)
#   SIFT_WORKER_PROGRAM    the worker program to run instead (e.g. the path of
#                          worker-cuda on nodes with an NVIDIA device)
#   SIFT_WORKERS_PER_NODE  workers per node: a number, or auto (one per four
#                          CPUs of the node); default 1
#   SIFT_ADDRESSES         file of lines "NODE ADDRESS [ADDRESS...]": the
#                          addresses of that node's workers, in order. A worker
#                          is known to the master by its address, so each
#                          worker on a node needs one; the first may be the
#                          node's own, the others are IP aliases configured on
#                          the node beforehand. A node with no line has one
#                          worker, on the node's address (NodeAddr).
#   SIFT_DEPOTS            number of depots, on the first nodes (default 1)
#   SIFT_PORT_BASE         first of this job's ports (default: derived from the
#                          job id, between 10000 and 32767); the job uses the
#                          base and the 31 ports after it on each node
#   SIFT_RUN_DIR           where the run directory sift-run-JOBID goes (default:
#                          the submission directory); kept when the batch
#                          fails, or always with SIFT_KEEP=1. It holds the
#                          prepared images while they wait (up to one byte per
#                          pixel of each image); its stage and keys paths
#                          must be shorter than 99 characters
#   SIFT_RECURSIVE         1: as --recursive
#   SIFT_SKIP_EXISTING     0: as --no-skip-existing (default 1)
#   SIFT_MASTER_ARGS       further sift-master options, e.g. "--timeout 30" or
#                          "--layout classic"
set -euo pipefail

prog=sift-slurm
die() { echo "$prog: $*" >&2; exit 2; }

recursive=${SIFT_RECURSIVE:-0} skip_existing=${SIFT_SKIP_EXISTING:-1}
[[ $recursive == [01] ]] || die "SIFT_RECURSIVE wants 0 or 1"
[[ $skip_existing == [01] ]] || die "SIFT_SKIP_EXISTING wants 0 or 1"
dirs=()
for a in "$@"; do
  case $a in
    --recursive) recursive=1 ;;
    --no-skip-existing) skip_existing=0 ;;
    --skip-existing) skip_existing=1 ;;
    -*) die "unknown option $a" ;;
    *) dirs+=("$a") ;;
  esac
done
[[ ${#dirs[@]} -eq 2 ]] ||
  die "usage: sbatch sift-slurm.sbatch [--recursive] [--no-skip-existing] IMAGES_DIR OUT_DIR"
[[ -n ${SLURM_JOB_ID:-} ]] || die "run me with sbatch (no Slurm job here)"
images_dir=$(cd "${dirs[0]}" && pwd) || die "no image directory ${dirs[0]}"
mkdir -p "${dirs[1]}" && out_dir=$(cd "${dirs[1]}" && pwd) || die "cannot create ${dirs[1]}"

# --- the programs
if [[ -n ${SIFT_BUILD_DIR:-} ]]; then
  worker_prog=$SIFT_BUILD_DIR/worker/worker depot_prog=$SIFT_BUILD_DIR/depot/depot
  master_prog=$SIFT_BUILD_DIR/tools/sift-master
elif [[ -n ${SIFT_BIN_DIR:-} ]]; then
  worker_prog=$SIFT_BIN_DIR/worker depot_prog=$SIFT_BIN_DIR/depot master_prog=$SIFT_BIN_DIR/sift-master
else
  worker_prog=$(command -v worker) || die "no worker on PATH; set SIFT_BIN_DIR"
  depot_prog=$(command -v depot) || die "no depot on PATH; set SIFT_BIN_DIR"
  master_prog=$(command -v sift-master) || die "no sift-master on PATH; set SIFT_BIN_DIR"
fi
[[ -n ${SIFT_WORKER_PROGRAM:-} ]] && worker_prog=$SIFT_WORKER_PROGRAM
for p in "$worker_prog" "$depot_prog" "$master_prog"; do [[ -x $p ]] || die "$p is not a program"; done

# A process started with this prefix gets SIGKILL when its parent ends, also
# when the parent is killed with SIGKILL, which no trap sees.
orphan_guard=()
if setpriv --pdeathsig KILL true 2>/dev/null; then orphan_guard=(setpriv --pdeathsig KILL); fi

# --- the nodes, their addresses and CPUs
mapfile -t nodes < <(scontrol show hostnames "$SLURM_JOB_NODELIST")
(( ${#nodes[@]} > 0 )) || die "no nodes in SLURM_JOB_NODELIST"
declare -A node_addr=()
while read -r line; do
  name=$(sed -n 's/.*NodeName=\([^ ]*\).*/\1/p' <<<"$line")
  addr=$(sed -n 's/.*NodeAddr=\([^ ]*\).*/\1/p' <<<"$line")
  [[ -n $name && -n $addr ]] && node_addr[$name]=$addr
done < <(scontrol -o show node "$SLURM_JOB_NODELIST")
ipv4() {  # ipv4 NAME_OR_ADDRESS: the dotted IPv4 address
  if [[ $1 =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then echo "$1"; return; fi
  getent ahostsv4 "$1" | awk 'NR == 1 { print $1 }'
}
for n in "${nodes[@]}"; do
  a=$(ipv4 "${node_addr[$n]:-$n}")
  [[ -n $a ]] || die "no IPv4 address for node $n"
  node_addr[$n]=$a
done
# SLURM_JOB_CPUS_PER_NODE: counts in node order, "8(x2)" standing for 8,8.
declare -A node_cpus=()
i=0
IFS=, read -ra cpu_groups <<<"${SLURM_JOB_CPUS_PER_NODE:-1}"
for g in "${cpu_groups[@]}"; do
  count=${g%%(*} times=1
  [[ $g == *'(x'* ]] && { times=${g#*(x}; times=${times%)}; }
  for ((r = 0; r < times && i < ${#nodes[@]}; r++)); do node_cpus[${nodes[i]}]=$count; i=$((i + 1)); done
done

# --- workers of each node and their addresses
declare -A extra_addr=()
if [[ -n ${SIFT_ADDRESSES:-} ]]; then
  [[ -r $SIFT_ADDRESSES ]] || die "cannot read SIFT_ADDRESSES file $SIFT_ADDRESSES"
  while read -r n rest; do
    [[ -z $n || $n == \#* ]] && continue
    extra_addr[$n]=$rest
  done <"$SIFT_ADDRESSES"
fi
per_node=${SIFT_WORKERS_PER_NODE:-1}
[[ $per_node == auto || ( $per_node =~ ^[0-9]+$ && $per_node -ge 1 && $per_node -le 20 ) ]] ||
  die "SIFT_WORKERS_PER_NODE wants 1 to 20 or auto"
declare -A node_workers=()   # node -> its worker count
declare -A worker_ids=()     # node -> its workers' addresses, in order
for n in "${nodes[@]}"; do
  read -ra names <<<"${extra_addr[$n]:-${node_addr[$n]}}"
  addrs=()
  for a in "${names[@]}"; do
    addrs+=("$(ipv4 "$a")")
    [[ -n ${addrs[-1]} ]] || die "no IPv4 address for $a (node $n in SIFT_ADDRESSES)"
  done
  want=$per_node
  [[ $want == auto ]] && want=$(( ${node_cpus[$n]:-4} / 4 ))
  (( want >= 1 )) || want=1
  if (( want > ${#addrs[@]} )); then
    if [[ $per_node != 1 ]]; then
      echo "$prog: node $n: ${#addrs[@]} address(es) for $want workers; starting ${#addrs[@]} (see SIFT_ADDRESSES)" >&2
    fi
    want=${#addrs[@]}
  fi
  node_workers[$n]=$want
  worker_ids[$n]="${addrs[*]:0:want}"
done

depots=${SIFT_DEPOTS:-1}
[[ $depots =~ ^[0-9]+$ && $depots -ge 1 ]] || die "SIFT_DEPOTS wants a number from 1"
(( depots <= ${#nodes[@]} )) || depots=${#nodes[@]}

# --- ports: the same numbers on every node, one block per job
base=${SIFT_PORT_BASE:-$(( 10000 + (SLURM_JOB_ID % 700) * 32 ))}
[[ $base =~ ^[0-9]+$ && $base -ge 1024 && $base -le 65500 ]] || die "SIFT_PORT_BASE wants 1024 to 65500"
rport=$base wport=$((base + 1)) pport=$((base + 2)) phport=$((base + 3)) mport=$((base + 4))
first_job_port=$((base + 10))

# --- the run directory: configurations, logs, standard output of each step
run=${SIFT_RUN_DIR:-${SLURM_SUBMIT_DIR:-$PWD}}/sift-run-$SLURM_JOB_ID
# The depot takes directory prefixes of at most 99 characters.
(( ${#run} < 92 )) || die "the run directory $run is too long a path; set SIFT_RUN_DIR"
mkdir -p "$run/logs" "$run/stage" "$run/keys" || die "cannot create $run"
master_node=${nodes[0]} master_addr=${node_addr[${nodes[0]}]}

depot_nodes=("${nodes[@]:0:depots}")
depot_addrs=()
for n in "${depot_nodes[@]}"; do
  depot_addrs+=("${node_addr[$n]}")
  mkdir -p "$run/depot-$n"
  cat >"$run/depot-$n/depot.conf" <<CONF
read_service_port = $rport
write_service_port = $wport
P_PORT = $pport
PH_PORT = $phport
img_directory = $run/stage/
key_directory = $run/keys/
CONF
done

: >"$run/job-ports"
total=0
for n in "${nodes[@]}"; do
  read -ra ids <<<"${worker_ids[$n]}"
  for ((k = 0; k < ${#ids[@]}; k++)); do
    w=$run/worker-$n-$k
    mkdir -p "$w/img" "$w/key"
    cat >"$w/worker.conf" <<CONF
MWS_PORT = $mport
WMS_PORT = 0
JS_PORT = $((first_job_port + k))
FS_RPORT = $rport
FS_WPORT = $wport
MAX_SIZE = 0
M_LIST = masters.txt
JOB_LIST = none
ID = ${ids[k]}
TYPE = 0
COMPUTE_POWER = 4
IMG_DIR = $w/img/
KEY_DIR = $w/key/
CONF
    echo "master = $master_addr" >"$w/masters.txt"
    echo "${ids[k]} $((first_job_port + k))" >>"$run/job-ports"
    total=$((total + 1))
  done
done

# --- the batch: the master takes every image of IMAGES_DIR; here only a
# first look, so that an empty folder starts nothing.
depth=(-maxdepth 1); (( recursive )) && depth=()
n_images=$(find "$images_dir" "${depth[@]}" -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \
      -o -iname '*.jpe' -o -iname '*.tif' -o -iname '*.tiff' -o -iname '*.webp' -o -iname '*.pbm' \
      -o -iname '*.pgm' -o -iname '*.ppm' -o -iname '*.pnm' -o -iname '*.pam' \) -print | wc -l)
(( n_images > 0 )) ||
  die "no images in $images_dir (PNG, JPEG, TIFF, WebP, PBM, PGM, PPM, PAM$( (( recursive )) || echo '; --recursive takes sub-folders'))"

# --- ending everything started here, on every way out
steps=()
master_pid=""
running() {  # running PID: the process exists and has not ended (no zombie)
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}
cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  [[ -n $master_pid ]] && kill -TERM "$master_pid" 2>/dev/null && wait "$master_pid" 2>/dev/null || true
  # srun passes the signal on to the step's tasks and waits for them.
  for pid in "${steps[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${steps[@]}"; do
    for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ ${SIFT_KEEP:-0} == 1 ]] || (( status != 0 )); then
    echo "$prog: configurations and logs are in $run" >&2
  else
    rm -rf "$run"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() {  # step SRUN_OPTIONS... -- PROGRAM DIR_PATTERN: one job step in the background
  local opts=()
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  # Each task works in the directory that its node and local task number
  # name ({node} and {k} in the pattern).
  srun --overlap --kill-on-bad-exit=0 "${opts[@]}" \
       bash -c 'd=${2//\{node\}/$SLURMD_NODENAME}; d=${d//\{k\}/$SLURM_LOCALID}
                exec "${@:3}" "$1" -C "$d" >"$d/stdout.txt" 2>"$d/stderr.txt" </dev/null' \
       sift-step "$1" "$2" "${orphan_guard[@]}" </dev/null >>"$run/logs/steps.txt" 2>&1 &
  steps+=($!)
}

# --- depots, then workers (one step per group of nodes with the same count)
joined() { local IFS=,; echo "$*"; }
step --nodes="$depots" --ntasks="$depots" --ntasks-per-node=1 --nodelist="$(joined "${depot_nodes[@]}")" \
     --job-name=sift-depot -- "$depot_prog" "$run/depot-{node}"
# A depot logs each service once it listens (the log is on shared storage);
# a probe connection instead would leave a complaint in that log.
depot_ready() {
  grep -q "Depot read module listening on $rport " "$1" 2>/dev/null &&
    grep -q "Depot write module listening on $wport " "$1" 2>/dev/null
}
for n in "${depot_nodes[@]}"; do
  for _ in $(seq 300); do
    depot_ready "$run/depot-$n/depot.log" && break
    running "${steps[0]}" || break
    sleep 0.1
  done
  depot_ready "$run/depot-$n/depot.log" ||
    die "the depot on $n ($rport, $wport) does not listen; see $run/depot-$n and $run/logs/steps.txt"
done
declare -A by_count=()
for n in "${nodes[@]}"; do by_count[${node_workers[$n]}]+="$n "; done
for c in "${!by_count[@]}"; do
  read -ra group <<<"${by_count[$c]}"
  step --nodes="${#group[@]}" --ntasks=$(( ${#group[@]} * c )) --ntasks-per-node="$c" \
       --nodelist="$(joined "${group[@]}")" --job-name=sift-worker -- "$worker_prog" "$run/worker-{node}-{k}"
done

echo "$prog: job $SLURM_JOB_ID: $n_images image file(s), $total worker(s) on ${#nodes[@]} node(s)," \
     "$depots depot(s), master on $master_node ($master_addr:$mport)" >&2

# --- the master, here on the first node: a folder batch over every depot.
# Each worker reaches every depot (the same ports on each node).
read -ra extra <<<"${SIFT_MASTER_ARGS:-}"
margs=(--listen "$master_addr" --port "$mport" --job-ports "$run/job-ports"
       --images "$images_dir" --stage "$run/stage" --key-dir "$run/keys" --out "$out_dir"
       --workers "$total" --progress lines)
for a in "${depot_addrs[@]}"; do margs+=(--depot "$a"); done
(( recursive )) && margs+=(--recursive)
(( skip_existing )) && margs+=(--skip-existing)
"${orphan_guard[@]}" "$master_prog" "${margs[@]}" "${extra[@]}" &
master_pid=$!
set +e
wait "$master_pid"
status=$?
set -e
master_pid=""
exit "$status"
