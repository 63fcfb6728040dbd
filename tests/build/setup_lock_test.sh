#!/usr/bin/env bash
# scripts/setup.sh waits while another package manager holds apt's lock: with
# stand-ins for apt-get, dpkg and dpkg-query on the PATH (nothing is
# installed), "apt-get update" first answers as apt does while another update
# runs, then succeeds; setup must wait, install the missing package and exit 0.
#
#   setup_lock_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
src=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/state"
state=$scratch/state

# One base package (cmake) is missing until the stand-in apt-get installs it.
cat >"$scratch/bin/dpkg-query" <<STUB
#!/usr/bin/env bash
# -W -f=FORMAT [NAME]: every package installed, cmake only once installed.
name=\${3:-}
[[ -z \$name ]] && exit 0
[[ \$name == cmake && ! -e $state/installed ]] && exit 1
case \$2 in
  *Provides*) ;;
  *) echo "ii  amd64" ;;
esac
STUB
cat >"$scratch/bin/dpkg" <<STUB
#!/usr/bin/env bash
case \$1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) ;;
  *) exit 1 ;;
esac
STUB
cat >"$scratch/bin/apt-get" <<STUB
#!/usr/bin/env bash
case \$1 in
  update)
    if [[ ! -e $state/update-tried ]]; then
      touch $state/update-tried
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"
      echo "E: Unable to lock directory /var/lib/apt/lists/"
      exit 100
    fi
    echo "Reading package lists..." ;;
  install) touch $state/installed ;;
  *) exit 1 ;;
esac
STUB
printf '#!/usr/bin/env bash\n"$@"\n' >"$scratch/bin/sudo"
chmod +x "$scratch/bin/"*

status=0
PATH="$scratch/bin:$PATH" bash "$src/scripts/setup.sh" base >"$scratch/setup.log" 2>&1 || status=$?
cat "$scratch/setup.log"
if [[ $status -ne 0 || ! -e $state/installed ]]; then
  echo "FAIL: setup.sh gave up while apt's lock was held (exit $status)"
  exit 1
fi
grep -q "waiting" "$scratch/setup.log" || { echo "FAIL: setup.sh did not say it was waiting"; exit 1; }
echo "setup.sh waited for the lock and installed"
rm -rf "$scratch"
