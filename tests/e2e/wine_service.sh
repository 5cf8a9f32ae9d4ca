# Shell helpers of the end-to-end scripts that run velmarin_backup.exe under Wine's service
# manager. Sourced after scripts/lib/loopback.sh, with WINEPREFIX set.

# Sets status_answer to the service's GET /api/status answer at $VELMARIN_STATUS_ADDR; fails
# when none comes within three seconds. Waits go through wait_until: a service starting, or
# busy on a machine doing other work, answers late.
fetch_status() { status_answer=$(curl -fsS --max-time 3 "http://$VELMARIN_STATUS_ADDR/api/status"); }

# True when nothing answers at the status address any more.
status_gone() { ! fetch_status 2>/dev/null; }

# Gives the prefix's services the environment variables named after the scratch folder $1 (they
# read the Session Manager's environment, at the prefix's start), restarts the prefix, and
# keeps it up with a console waiting for a line on file descriptor 8: Wine ends its system
# processes, services included, once no program of the prefix is left. Closing descriptor 8
# lets the prefix end; keeper_pid is that console.
prepare_service_prefix() {
  local scratch=$1 var
  shift
  local machine_env='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
  for var in "$@"; do
    wine reg add "$machine_env" /v "$var" /t REG_SZ /d "${!var}" /f >/dev/null || return 1
  done
  wineserver -k 2>/dev/null || true
  wineserver -w
  mkfifo "$scratch/keeper"
  wine cmd /c 'set /p linha=' <"$scratch/keeper" >/dev/null 2>&1 &
  keeper_pid=$!
  exec 8>"$scratch/keeper"
}
