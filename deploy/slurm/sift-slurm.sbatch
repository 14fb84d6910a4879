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
# workers read, in the stage folder of the run directory (below). When every
# node of the allocation sees the run directory (shared storage, found out
# at start), the workers read the prepared images from there and write their
# key files into its key folder themselves, and no depot runs. Otherwise a
# depot on the first node serves the stage folder and stores the key files
# into the key folder, and the workers' configurations are copied to each
# node (sbcast). Either way the master moves each confirmed key file to
# OUT_DIR; IMAGES_DIR and OUT_DIR need only be seen by the first node.
#
# On the allocation's nodes it starts, each as a job step of its own:
#   - without shared storage, a depot on the first node (or, on shared
#     storage with SIFT_SHARED_STORAGE=0, one on each of the first
#     SIFT_DEPOTS nodes, the master spreading the jobs over them); a depot
#     that ends is started again (SIFT_DEPOT_RESTARTS times), then the batch
#     ends with an error;
#   - workers: one per node, bound to all the CPUs the job has there, its
#     compute slots sharing them out; or several per node when
#     SIFT_WORKERS_PER_NODE asks for them and SIFT_ADDRESSES gives the extra
#     addresses they need (see below), each bound to its share of the CPUs;
# then runs the master on the first node, here in the batch script. When the
# master ends, or the job is cancelled or runs out of time, everything it
# started is ended; the job's exit status is the master's (0: every key file
# made and seen in OUT_DIR; 2: the batch could not start, with the reason).
#
# Environment (sbatch passes the submitting shell's environment on):
#   SIFT_BIN_DIR           directory of worker, depot and sift-master (default:
#                          found on PATH, as after an install)
#   SIFT_BUILD_DIR         a build tree instead (worker/worker, depot/depot,
#                          tools/sift-master)
#   SIFT_WORKER_PROGRAM    the worker program to run instead (e.g. the path of
#                          worker-cuda on nodes with an NVIDIA device)
#   SIFT_GPU_WORKER        1: the worker program drives a GPU, so the worker
#                          steps get the job's GPU request (--gpus-per-node,
#                          --gpus, --gpus-per-task or --gres=gpu); default 1
#                          for a program named worker-cuda, else 0
#   SIFT_WORKERS_PER_NODE  workers per node: a number, or auto (one per four
#                          CPUs of the node); default 1
#   SIFT_SLOT_THREADS      threads per compute slot of each worker (its
#                          SLOT_THREADS); default: the worker shares the CPUs
#                          of its step out among its slots
#   SIFT_ADDRESSES         file of lines "NODE ADDRESS [ADDRESS...]": the
#                          addresses of that node's workers, in order. A worker
#                          is known to the master by its address, so each
#                          worker on a node needs one; the first may be the
#                          node's own, the others are IP aliases configured on
#                          the node beforehand. A node with no line has one
#                          worker, on the node's address (NodeAddr).
#   SIFT_SHARED_STORAGE    auto (default): shared-storage mode when every node
#                          sees the run directory; 1: insist on it; 0: depots
#   SIFT_DEPOTS            number of depots, on the first nodes (default 1);
#                          more than one needs a shared run directory
#   SIFT_DEPOT_RESTARTS    how often a depot that ends is started again (3)
#   SIFT_PORT_BASE         first of this job's ports (default: derived from the
#                          job id, between 10000 and 32767, and moved on to a
#                          block that is free on every node); the job uses the
#                          base and the 31 ports after it on each node
#   SIFT_RUN_DIR           where the run directory sift-run-JOBID goes (default:
#                          the submission directory); kept when the batch
#                          fails, or always with SIFT_KEEP=1. It holds the
#                          prepared images while they wait (up to one byte per
#                          pixel of each image); where its path is long, the
#                          depots and workers reach it through a short link
#                          in /tmp on each node
#   SIFT_LOCAL_DIR         without shared storage: the node-local folder for
#                          the workers' configurations and logs (default:
#                          TMPDIR, else /tmp)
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

shared_mode=${SIFT_SHARED_STORAGE:-auto}
[[ $shared_mode == @(auto|0|1) ]] || die "SIFT_SHARED_STORAGE wants auto, 0 or 1"
slot_threads=${SIFT_SLOT_THREADS:-}
[[ -z $slot_threads || ( $slot_threads =~ ^[0-9]+$ && $slot_threads -le 1024 ) ]] ||
  die "SIFT_SLOT_THREADS wants a number from 0 (automatic) to 1024"
depot_restarts=${SIFT_DEPOT_RESTARTS:-3}
[[ $depot_restarts =~ ^[0-9]+$ ]] || die "SIFT_DEPOT_RESTARTS wants a number"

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
gpu_worker=${SIFT_GPU_WORKER:-}
if [[ -z $gpu_worker ]]; then
  gpu_worker=0
  [[ ${worker_prog##*/} == worker-cuda* ]] && gpu_worker=1
fi
[[ $gpu_worker == [01] ]] || die "SIFT_GPU_WORKER wants 0 or 1"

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
ipv4() {  # ipv4 NAME_OR_ADDRESS: the dotted IPv4 address, as this host resolves it
  if [[ $1 =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then echo "$1"; return; fi
  getent ahostsv4 "$1" | awk 'NR == 1 { print $1 }'
}
# address_of NODE NAME WHAT WHERE: NAME's IPv4 address, or the end with a
# message naming the node. The workers and the master reach each other by
# these addresses, so in a job of several nodes none may be a loopback
# address (as a node name listed for 127.0.1.1 in /etc/hosts gives).
address_of() {
  local a
  a=$(ipv4 "$2")
  [[ -n $a ]] || die "node $1: $3 $2 does not resolve to an IPv4 address here; give an address the other nodes reach ($4)"
  if (( ${#nodes[@]} > 1 )) && [[ $a == 127.* || $a == 0.* ]]; then
    die "node $1: $3 $2 resolves to $a, a loopback address that the other nodes cannot reach; give its network address ($4)"
  fi
  echo "$a"
}
for n in "${nodes[@]}"; do
  a=$(address_of "$n" "${node_addr[$n]:-$n}" "its address" "NodeAddr in slurm.conf") || exit 2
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

# --- workers of each node, their addresses and CPUs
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
declare -A worker_cpus=()    # node -> CPUs of each of its workers
for n in "${nodes[@]}"; do
  read -ra names <<<"${extra_addr[$n]:-${node_addr[$n]}}"
  addrs=()
  for a in "${names[@]}"; do
    a=$(address_of "$n" "$a" "worker address" "in SIFT_ADDRESSES") || exit 2
    addrs+=("$a")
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
  c=$(( ${node_cpus[$n]:-1} / want ))
  worker_cpus[$n]=$(( c >= 1 ? c : 1 ))
done

# --- the batch: the master takes every image of IMAGES_DIR; here only a
# first look, so that an empty folder starts nothing.
depth=(-maxdepth 1); (( recursive )) && depth=()
n_images=$(find "$images_dir" "${depth[@]}" -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \
      -o -iname '*.jpe' -o -iname '*.tif' -o -iname '*.tiff' -o -iname '*.webp' -o -iname '*.pbm' \
      -o -iname '*.pgm' -o -iname '*.ppm' -o -iname '*.pnm' -o -iname '*.pam' \) -print | wc -l)
(( n_images > 0 )) ||
  die "no images in $images_dir (PNG, JPEG, TIFF, WebP, PBM, PGM, PPM, PAM$( (( recursive )) || echo '; --recursive takes sub-folders'))"

# --- the run directory: configurations, logs, standard output of each step
run=${SIFT_RUN_DIR:-${SLURM_SUBMIT_DIR:-$PWD}}/sift-run-$SLURM_JOB_ID
# The depot and the worker take directory prefixes of at most 99 characters:
# a longer run directory is named to them through a short link of each
# node's (made below, once every node answers).
short_link=""
(( ${#run} < 92 )) || short_link=/tmp/sift-$SLURM_JOB_ID-$RANDOM$RANDOM
mkdir -p "$run/logs" "$run/stage" "$run/keys" || die "cannot create $run"
master_node=${nodes[0]} master_addr=${node_addr[${nodes[0]}]}

# --- ending everything started here, on every way out
steps=()          # the job steps' srun processes that have not been waited for
master_pid=""
local_root=""     # the node-local folder of the workers, without shared storage
linked=0          # 1 once short_link is made on the nodes
running() {  # running PID: the process exists and has not ended (no zombie)
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}
forget_step() {  # forget_step PID: a step that has ended and been waited for
  local keep=() p
  for p in "${steps[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
  steps=("${keep[@]}")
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
  # What is on the nodes' own storage goes with a step of its own (bounded:
  # a job at its end may take no more steps): the short link always, the
  # copies of the configurations with the run directory.
  local mine=()
  (( linked )) && mine+=("$short_link")
  if [[ ${SIFT_KEEP:-0} == 1 ]] || (( status != 0 )); then
    echo "$prog: configurations and logs are in $run" >&2
    [[ -n $local_root ]] && echo "$prog: the workers' logs are in $local_root on each node" >&2
  else
    [[ -n $local_root ]] && mine+=("$local_root")
    rm -rf "$run"
  fi
  if (( ${#mine[@]} )); then
    timeout 30 srun --overlap --nodes="${#nodes[@]}" --ntasks="${#nodes[@]}" --ntasks-per-node=1 \
      --cpus-per-task=1 --exact --job-name=sift-clean rm -rf "${mine[@]}" </dev/null >/dev/null 2>&1 || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# srun_quiet SRUN_OPTIONS... -- COMMAND...: a short step in the foreground,
# its output on standard output.
srun_quiet() {
  local opts=()
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  srun --overlap --nodes="${#nodes[@]}" --ntasks="${#nodes[@]}" --ntasks-per-node=1 \
       --cpus-per-task=1 --exact "${opts[@]}" "$@" </dev/null
}

# --- one look from every node: does it see the run directory, and which
# blocks of 32 ports are free there (none bound, TCP or UDP)?
port_base=${SIFT_PORT_BASE:-}
if [[ -n $port_base ]]; then
  [[ $port_base =~ ^[0-9]+$ && $port_base -ge 1024 && $port_base -le 65500 ]] ||
    die "SIFT_PORT_BASE wants 1024 to 65500"
  candidates=("$port_base")
else
  candidates=()
  for ((t = 0; t < 16; t++)); do candidates+=($(( 10000 + ((SLURM_JOB_ID + 37 * t) % 700) * 32 ))); done
fi
token=$SLURM_JOB_ID-$$-$RANDOM$RANDOM
echo "$token" >"$run/logs/shared-check"
# Prints "NODE SEES" (1: the node reads the token from the run directory),
# then "+BASE" for a free block and "-BASE:PORT" for one with a port taken.
probe='
  sees=0
  [[ $(cat "$1" 2>/dev/null) == "$2" ]] && sees=1
  used=" "
  for f in /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6; do
    [[ -r $f ]] || continue
    while read -r _ local _; do
      [[ $local == *:* ]] && used+="$((16#${local##*:})) "
    done <"$f"
  done
  line="$SLURMD_NODENAME $sees"
  for b in "${@:3}"; do
    mark=+$b
    for ((p = b; p < b + 32; p++)); do
      [[ $used == *" $p "* ]] && { mark=-$b:$p; break; }
    done
    line+=" $mark"
  done
  echo "$line"'
looks=$(srun_quiet --job-name=sift-probe -- bash -c "$probe" sift-probe "$run/logs/shared-check" "$token" \
        "${candidates[@]}" 2>"$run/logs/probe.txt") ||
  die "the look from every node failed: $(tr '\n' ' ' <"$run/logs/probe.txt")"
declare -A sees=()
free_everywhere=" ${candidates[*]} "
busy_note=""
while read -r n s marks; do
  [[ -n $n ]] || continue
  sees[$n]=$s
  for m in $marks; do
    if [[ $m == -* ]]; then
      b=${m#-}; b=${b%%:*}
      free_everywhere=${free_everywhere/ $b / }
      [[ -z $busy_note ]] && busy_note="port ${m#*:} is taken on node $n"
    fi
  done
done <<<"$looks"
not_seen=()
for n in "${nodes[@]}"; do
  [[ -n ${sees[$n]:-} ]] || die "node $n did not answer the look from every node: $looks"
  [[ ${sees[$n]} == 1 ]] || not_seen+=("$n")
done
read -ra free <<<"$free_everywhere"
if (( ${#free[@]} == 0 )); then
  if [[ -n $port_base ]]; then
    die "SIFT_PORT_BASE $port_base: $busy_note (the job needs $port_base to $((port_base + 31)) free on every node)"
  fi
  die "no block of 32 free ports on every node among ${candidates[*]}: $busy_note; set SIFT_PORT_BASE"
fi
base=${free[0]}
at=$run  # the run directory as the depots' and workers' folders name it
if [[ -n $short_link ]]; then
  # Where nodes share /tmp, they race to make the one link: the link to the
  # run directory is what counts.
  srun_quiet --job-name=sift-link -- bash -c 'ln -sfn "$1" "$2" 2>/dev/null || [[ $(readlink "$2") == "$1" ]]' \
    sift-link "$run" "$short_link" >>"$run/logs/steps.txt" 2>&1 ||
    die "cannot make the link $short_link to the run directory $run on every node; set SIFT_RUN_DIR to a shorter path"
  linked=1 at=$short_link
fi
rport=$base wport=$((base + 1)) pport=$((base + 2)) phport=$((base + 3)) mport=$((base + 4))
first_job_port=$((base + 10))

# --- shared storage, or depots
master_shared=0
master_help=$("$master_prog" --help 2>&1 || true)
[[ $master_help == *--shared-storage* ]] && master_shared=1
shared=0
case $shared_mode in
  1)
    (( ${#not_seen[@]} == 0 )) ||
      die "SIFT_SHARED_STORAGE=1, but node(s) ${not_seen[*]} do not see the run directory $run"
    (( master_shared )) || die "SIFT_SHARED_STORAGE=1, but $master_prog has no --shared-storage"
    shared=1 ;;
  auto) (( ${#not_seen[@]} == 0 && master_shared )) && shared=1 ;;
esac
depots=${SIFT_DEPOTS:-1}
[[ $depots =~ ^[0-9]+$ && $depots -ge 1 ]] || die "SIFT_DEPOTS wants a number from 1"
(( depots <= ${#nodes[@]} )) || depots=${#nodes[@]}
if (( ${#not_seen[@]} > 0 && depots > 1 )); then
  echo "$prog: node(s) ${not_seen[*]} do not see the run directory, which depots share; one depot" >&2
  depots=1
fi
(( shared )) && depots=0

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
img_directory = $at/stage/
key_directory = $at/keys/
CONF
done

# The workers' configuration folders: in the run directory, and copied to
# each node's own storage where the nodes do not see it. With shared storage
# the workers read the images from the stage folder and write the key files
# into the key folder. So does a worker whose address is a depot's: a job
# that names its own address as the image's owner is local to it, and the
# stage and key folders are on its node. The other workers' own folders
# (img/, key/) are unused.
: >"$run/job-ports"
total=0
worker_dirs=()
for n in "${nodes[@]}"; do
  read -ra ids <<<"${worker_ids[$n]}"
  for ((k = 0; k < ${#ids[@]}; k++)); do
    w=worker-$n-$k
    mkdir -p "$run/$w/img" "$run/$w/key"
    img_dir=img/ key_dir=key/
    if (( shared )) || [[ " ${depot_addrs[*]} " == *" ${ids[k]} "* ]]; then
      img_dir=$at/stage/ key_dir=$at/keys/
    fi
    {
      echo "MWS_PORT = $mport"
      echo "WMS_PORT = 0"
      echo "JS_PORT = $((first_job_port + k))"
      echo "FS_RPORT = $rport"
      echo "FS_WPORT = $wport"
      echo "MAX_SIZE = 0"
      echo "M_LIST = masters.txt"
      echo "JOB_LIST = none"
      echo "ID = ${ids[k]}"
      echo "TYPE = 0"
      echo "COMPUTE_POWER = 4"
      echo "IMG_DIR = $img_dir"
      echo "KEY_DIR = $key_dir"
      if [[ -n $slot_threads ]]; then echo "SLOT_THREADS = $slot_threads"; fi
    } >"$run/$w/worker.conf"
    echo "master = $master_addr" >"$run/$w/masters.txt"
    echo "${ids[k]} $((first_job_port + k))" >>"$run/job-ports"
    worker_dirs+=("$w")
    total=$((total + 1))
  done
done
worker_pattern=$run/worker-{node}-{k}
if (( ${#not_seen[@]} > 0 )); then
  command -v sbcast >/dev/null || die "node(s) ${not_seen[*]} do not see the run directory $run, and there is no sbcast to copy the workers' configurations; set SIFT_RUN_DIR to storage every node sees"
  local_root=${SIFT_LOCAL_DIR:-${TMPDIR:-/tmp}}/sift-$SLURM_JOB_ID
  tar -C "$run" -cf "$run/logs/workers.tar" "${worker_dirs[@]}"
  srun_quiet --job-name=sift-copy -- mkdir -p "$local_root" >>"$run/logs/steps.txt" 2>&1 &&
    sbcast --force "$run/logs/workers.tar" "$local_root/workers.tar" >>"$run/logs/steps.txt" 2>&1 ||
    die "cannot copy the workers' configurations to $local_root on every node; see $run/logs/steps.txt"
  worker_pattern=$local_root/worker-{node}-{k}
fi

step() {  # step SRUN_OPTIONS... -- PROGRAM DIR_PATTERN: one job step in the background
  local opts=()
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  # Each task works in the directory that its node and local task number
  # name ({node} and {k} in the pattern), unpacked first from the copy of
  # the configurations where there is one. It says on standard error (into
  # logs/steps.txt) which CPUs it has.
  srun --overlap --exact --kill-on-bad-exit=0 "${opts[@]}" \
       bash -c 'd=${2//\{node\}/$SLURMD_NODENAME}; d=${d//\{k\}/$SLURM_LOCALID}
                if [[ -f ${d%/*}/workers.tar && ! -d $d ]]; then
                  tar -C "${d%/*}" -xf "${d%/*}/workers.tar" "${d##*/}" || exit 1
                fi
                cpus=$(sed -n "s/^Cpus_allowed_list:[[:space:]]*//p" /proc/self/status)
                say="$SLURMD_NODENAME task $SLURM_LOCALID of step $SLURM_JOB_ID.$SLURM_STEP_ID (${d##*/}):"
                say+=" ${SLURM_CPUS_PER_TASK:-?} CPUs, may run on CPUs $cpus"
                echo "$say${CUDA_VISIBLE_DEVICES:+, GPUs $CUDA_VISIBLE_DEVICES}" >&2
                exec "${@:3}" "$1" -C "$d" >>"$d/stdout.txt" 2>>"$d/stderr.txt" </dev/null' \
       sift-step "$1" "$2" "${orphan_guard[@]}" </dev/null >>"$run/logs/steps.txt" 2>&1 &
  steps+=($!)
  last_step=$!
}

# --- depots: one step each, watched while the master runs
declare -A depot_step=() depot_ends=()
# A depot logs each service once it listens (the log is on the depot's
# node); a probe connection instead would leave a complaint in that log.
listening() {  # listening LOG: how often the depot of that log has listened on both ports
  local r w
  r=$(grep -c "Depot read module listening on $rport " "$1" 2>/dev/null || true)
  w=$(grep -c "Depot write module listening on $wport " "$1" 2>/dev/null || true)
  echo $(( r < w ? r : w ))
}
start_depot() {  # start_depot NODE: the depot step of NODE, once it listens
  local n=$1 log=$run/depot-$1/depot.log before
  before=$(listening "$log")
  step --nodes=1 --ntasks=1 --cpus-per-task=1 --nodelist="$n" --job-name=sift-depot \
       -- "$depot_prog" "$run/depot-{node}"
  depot_step[$n]=$last_step
  for _ in $(seq 300); do
    (( $(listening "$log") > before )) && return 0
    running "${depot_step[$n]}" || break
    sleep 0.1
  done
  (( $(listening "$log") > before )) ||
    die "the depot on $n ($rport, $wport) does not listen; see $run/depot-$n and $run/logs/steps.txt"
}
for n in "${depot_nodes[@]}"; do depot_ends[$n]=0; start_depot "$n"; done
# watch_depots: a depot step that has ended is started again, up to
# SIFT_DEPOT_RESTARTS times; after that the batch ends with an error.
watch_depots() {
  local n pid status
  for n in "${depot_nodes[@]}"; do
    pid=${depot_step[$n]}
    running "$pid" && continue
    status=0
    wait "$pid" 2>/dev/null || status=$?
    forget_step "$pid"
    depot_ends[$n]=$(( ${depot_ends[$n]} + 1 ))
    if (( ${depot_ends[$n]} > depot_restarts )); then
      echo "$prog: the depot on $n ended (status $status), ${depot_ends[$n]} times; the batch ends (see $run/depot-$n)" >&2
      return 1
    fi
    echo "$prog: the depot on $n ended (status $status); starting it again (${depot_ends[$n]} of $depot_restarts)" >&2
    start_depot "$n"
  done
}

# --- workers: one step per group of nodes with the same workers and CPUs,
# each task bound to its CPUs and given all of the job's memory on the node
# (--mem=0, not a per-CPU default); a GPU worker gets the job's GPU request.
gpu_opts=()
if (( gpu_worker )); then
  if [[ -n ${SLURM_GPUS_PER_NODE:-} ]]; then gpu_opts=(--gpus-per-node="$SLURM_GPUS_PER_NODE")
  elif [[ -n ${SLURM_GPUS_PER_TASK:-} ]]; then gpu_opts=(--gpus-per-task="$SLURM_GPUS_PER_TASK")
  elif [[ -n ${SLURM_GPUS:-} ]]; then gpu_opts=(--gpus="$SLURM_GPUS")
  elif [[ ${SLURM_GPUS_ON_NODE:-0} != 0 ]]; then gpu_opts=(--gres=gpu:"$SLURM_GPUS_ON_NODE")
  else
    echo "$prog: the worker program drives a GPU, but the job asked for none (--gpus-per-node, --gres=gpu:N); the workers get no GPU from Slurm" >&2
  fi
fi
joined() { local IFS=,; echo "$*"; }
declare -A by_shape=()
for n in "${nodes[@]}"; do by_shape[${node_workers[$n]}:${worker_cpus[$n]}]+="$n "; done
for shape in "${!by_shape[@]}"; do
  read -ra group <<<"${by_shape[$shape]}"
  c=${shape%%:*} cpus=${shape#*:}
  step --nodes="${#group[@]}" --ntasks=$(( ${#group[@]} * c )) --ntasks-per-node="$c" \
       --cpus-per-task="$cpus" --mem=0 "${gpu_opts[@]}" --nodelist="$(joined "${group[@]}")" \
       --job-name=sift-worker -- "$worker_prog" "$worker_pattern"
done

if (( shared )); then
  how="shared storage (no depot)"
else
  how="$depots depot(s)"
fi
echo "$prog: job $SLURM_JOB_ID: $n_images image file(s), $total worker(s) on ${#nodes[@]} node(s)," \
     "$how, master on $master_node ($master_addr:$mport), ports $base to $((base + 31))" >&2

# --- the master, here on the first node: a folder batch over every depot
# (each worker reaches every depot: the same ports on each node), or over
# the shared stage and key folders.
read -ra extra <<<"${SIFT_MASTER_ARGS:-}"
margs=(--listen "$master_addr" --port "$mport" --job-ports "$run/job-ports"
       --images "$images_dir" --stage "$run/stage" --key-dir "$run/keys" --out "$out_dir"
       --workers "$total" --progress lines)
(( shared )) && margs+=(--shared-storage)
for a in "${depot_addrs[@]}"; do margs+=(--depot "$a"); done
(( recursive )) && margs+=(--recursive)
(( skip_existing )) && margs+=(--skip-existing)
"${orphan_guard[@]}" "$master_prog" "${margs[@]}" "${extra[@]}" &
master_pid=$!
while running "$master_pid"; do
  watch_depots || exit 1
  sleep 0.5
done
set +e
wait "$master_pid"
status=$?
set -e
master_pid=""
exit "$status"
