#!/usr/bin/env bash
# Starts or resumes the trainings of the shipped networks in the background,
# each surviving the shell that started it: it goes on from
# train/checkpoints/NAME/checkpoint.pt when there is one, else from
# models/NAME.vxm. Logs in train/work/NAME/ (log.txt, stdout.log).
#
#   train/run_trainings.sh [NAME ...]          NAME: ns_full ns_designed aec (default all three)
#
# THREADS (default 3) is each training's thread count, MINUTES (default 300)
# the total budget the learning-rate schedule is defined over, SESSION (minutes,
# optional) where this sitting stops. Each training also runs one data
# process. On a machine of 2 cores, one network at a time:
#   THREADS=1 SESSION=60 train/run_trainings.sh ns_full    (then ns_designed, aec)
set -euo pipefail
cd "$(dirname "$0")/.."
threads=${THREADS:-3}
minutes=${MINUTES:-300}
session=()
if [ -n "${SESSION:-}" ]; then session=(--session-minutes "$SESSION"); fi
# RESET_BEST=1 after the data were rebuilt (another machine): the resumed model becomes best.pt.
if [ -n "${RESET_BEST:-}" ]; then session+=(--reset-best); fi
for d in train/work/speech train/work/noise train/work/codec; do
  if [ ! -e "$d" ]; then
    echo "run_trainings: $d is missing: make the data first (train/README.md, step 1)" >&2
    exit 1
  fi
done
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(ns_full ns_designed aec)
for name in "${names[@]}"; do
  case $name in
    ns_full) task=(--task ns --synthesis full --lr 1e-4 --snr-weight 0.02) ;;
    ns_designed) task=(--task ns --synthesis designed --lr 1e-4 --snr-weight 0.02) ;;
    aec) task=(--task aec --lr 5e-4) ;;
    *) echo "run_trainings: unknown network '$name' (ns_full, ns_designed, aec)" >&2; exit 2 ;;
  esac
  mkdir -p "train/work/$name"
  OMP_NUM_THREADS=$threads setsid nohup /usr/bin/python3 train/train.py "${task[@]}" \
    --corpus train/work/speech --noise train/work/noise --codec train/work/codec \
    --threads "$threads" --workers 1 --batch 16 --window 128 --val-every 50 \
    --minutes "$minutes" "${session[@]}" \
    --work "train/work/$name" --checkpoint "train/checkpoints/$name/checkpoint.pt" \
    --init "models/$name.vxm" >>"train/work/$name/stdout.log" 2>&1 </dev/null &
  echo "$name: pid $! (log train/work/$name/log.txt)"
done
