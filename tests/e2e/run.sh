#!/bin/bash
# shellcheck disable=SC2016 # single quotes keep $ and ` for the container's shell
# End-to-end tests of ostrel on real init systems: systemd, System V init and
# OpenRC, each booted as PID 1 of its own container, with the Debian package
# installed by dpkg and ostrel driven as an administrator would drive it.
#
# Usage: tests/e2e/run.sh [--deb FILE] [--build-dir DIR] [--only LIST]
#   --deb FILE       test this package instead of building one
#   --build-dir DIR  build the package in this configured build directory
#                    (default: build/default, configured with the default
#                    preset when it does not exist yet)
#   --only LIST      comma-separated subset of systemd,sysv,openrc
#   --verbose        print every check, not only the failed ones
#
# Environment:
#   OSTREL_E2E_CACHE    pristine root file systems (default /var/cache/ostrel-e2e)
#   OSTREL_E2E_MIRROR   Debian mirror URL (default: the host's apt sources)
#   OSTREL_E2E_REFRESH  1 bootstraps the root file systems again
#   OSTREL_E2E_KEEP     1 keeps the per-run work directory for inspection
#
# Needs root, debootstrap, systemd-nspawn (systemd-container), util-linux
# (unshare, nsenter), dpkg-deb and a kernel with overlayfs. Prints one summary
# line per init system and a closing "N passed, N failed" line; exits 1 when
# any check failed.
set -euo pipefail

readonly SUITE=bookworm
readonly SERVICE=ostrel-e2e
readonly CPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# One layout version in the cache key: bump it when the way a root file system
# is prepared changes, so stale roots are not reused.
readonly ROOT_LAYOUT=1

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${OSTREL_E2E_CACHE:-/var/cache/ostrel-e2e}
deb=
build_dir=$repo/build/default
only=systemd,sysv,openrc
verbose=0

while (($#)); do
  case $1 in
    --deb) deb=${2:?--deb needs a file}; shift 2 ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    --only) only=${2:?--only needs a list}; shift 2 ;;
    --verbose) verbose=1; shift ;;
    -h | --help) sed -n '3,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

say() { printf '%s\n' "$*"; }
die() { printf 'e2e: %s\n' "$*" >&2; exit 1; }

((EUID == 0)) || die "must run as root (containers and mounts)"
for tool in debootstrap systemd-nspawn nsenter unshare dpkg-deb sha256sum timeout flock mount; do
  command -v "$tool" >/dev/null || die "missing tool: $tool"
done

run_start=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-e2e.XXXXXX")

# --- containers -------------------------------------------------------------

# The container being driven; cleanup stops it whatever state it is in.
ct_kind=
ct_launcher=
ct_pid=
ct_dir=
ct_console=
ct_forced=0
ct_pidns=
# Background builders of root file systems, ended by cleanup if still busy.
builder_pids=()

# Child processes of a process, one per line.
children_of() { pgrep -P "$1" || true; }

launcher_alive() { [[ -n $ct_launcher ]] && kill -0 "$ct_launcher" 2>/dev/null; }

# Waits up to $1 seconds for the launcher (and with it systemd-nspawn) to end.
wait_launcher_gone() {
  local deadline=$((SECONDS + $1))
  while launcher_alive; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# Processes of this host that live in the container's PID namespace.
container_processes() {
  local f
  [[ -n $ct_pidns ]] || return 0
  for f in /proc/[0-9]*/ns/pid; do
    [[ $(readlink "$f" 2>/dev/null) == "$ct_pidns" ]] && f=${f#/proc/} && say "${f%%/*}"
  done
  return 0
}

stop_container() {
  [[ -n $ct_launcher ]] || return 0
  if launcher_alive && ! { [[ -n $ct_pid ]] && kill -0 "$ct_pid" 2>/dev/null; }; then
    find_init || true
  fi
  if launcher_alive && [[ -n $ct_pid ]] && kill -0 "$ct_pid" 2>/dev/null; then
    case $ct_kind in
      # systemd-nspawn turns SIGTERM into the container's orderly power-off.
      systemd) kill -TERM "$(children_of "$ct_launcher" | head -n1)" 2>/dev/null || true ;;
      # sysvinit ignores that request, so halt it from inside.
      *) timeout 20 nsenter -t "$ct_pid" -a env -i PATH=$CPATH /sbin/halt >/dev/null 2>&1 || true ;;
    esac
    wait_launcher_gone 30 || true
  fi
  ct_forced=0
  if launcher_alive; then
    ct_forced=1
    # Ending the container's init ends every process of its PID namespace.
    if [[ -n $ct_pid ]]; then kill -KILL "$ct_pid" 2>/dev/null || true; fi
    wait_launcher_gone 10 || true
  fi
  if launcher_alive; then
    local p
    for p in $(children_of "$ct_launcher"); do kill -KILL "$p" 2>/dev/null || true; done
    kill -KILL "$ct_launcher" 2>/dev/null || true
    wait_launcher_gone 10 || true
  fi
  # Killing systemd-nspawn alone would leave the container running: end
  # whatever is left in its PID namespace, by process id.
  local left p tries=0
  left=$(container_processes)
  while [[ -n $left ]] && ((tries++ < 20)); do
    ct_forced=1
    for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
    sleep 0.2
    left=$(container_processes)
  done
  [[ -z $left ]] || say "e2e: processes of the $ct_kind container survived: $left" >&2
  ct_launcher=
  ct_pid=
  ct_pidns=
}

# Removes a container's directory; the overlay lived in the launcher's own
# mount namespace, so nothing of the host is mounted below it any more.
remove_container_dir() {
  [[ -n $ct_dir && -d $ct_dir && ${OSTREL_E2E_KEEP:-0} != 1 ]] || return 0
  if grep -qF " $ct_dir/" /proc/self/mountinfo; then
    say "e2e: $ct_dir still has mounts; left in place" >&2
    return 0
  fi
  rm -rf --one-file-system "$ct_dir"
  ct_dir=
}

cleanup() {
  local rc=$? pid
  for pid in "${builder_pids[@]}"; do kill_tree "$pid"; done
  stop_container
  if [[ ${OSTREL_E2E_KEEP:-0} == 1 ]]; then
    say "e2e: work directory kept: $work" >&2
  else
    remove_container_dir
    if ! grep -qF " $work/" /proc/self/mountinfo; then
      rm -rf --one-file-system "$work"
    fi
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command inside the container with a clean environment, bounded.
cx() {
  timeout --kill-after=5 "${CX_TIMEOUT:-60}" \
    nsenter -t "$ct_pid" -a \
    env -i -C / PATH=$CPATH HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

# Boots the root file system $2 (read-only lower layer) as container of kind
# $1 with systemd-nspawn and waits until its init system has finished booting.
boot_container() {
  local kind=$1 lower=$2
  ct_kind=$kind
  ct_dir=$work/$kind
  ct_console=$ct_dir/console.log
  mkdir -p "$ct_dir"/{upper,work,root}
  # The host runs no systemd: --register=no and --keep-unit keep nspawn from
  # asking it for a machine registration or a scope. A private mount
  # namespace holds the overlay and a private /run, so the host's /run gets
  # nothing of nspawn's bookkeeping and a killed run leaves no mount behind.
  timeout --kill-after=10 600 unshare --mount --propagation private -- \
    env -i PATH=$CPATH TERM=dumb sh -c '
      set -e
      mount -t tmpfs -o mode=0755 ostrel-e2e-run /run
      mount -t overlay ostrel-e2e -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root"
      exec systemd-nspawn --register=no --keep-unit --private-network \
        --resolv-conf=off --timezone=off --console=read-only \
        --machine="ostrel-e2e-$3" -b -D "$2/root"' \
    sh "$lower" "$ct_dir" "$kind" </dev/null >"$ct_console" 2>&1 &
  ct_launcher=$!
  # Out of the job table: its end is watched by process id, and bash would
  # otherwise report a killed launcher in the middle of a check's output.
  disown "$ct_launcher"

  local deadline=$((SECONDS + 30))
  until find_init; do
    if ! launcher_alive || ((SECONDS >= deadline)); then
      say "e2e: $kind container did not start; console:" >&2
      tail -n 30 "$ct_console" >&2 || true
      return 1
    fi
    sleep 0.2
  done

  deadline=$((SECONDS + 90))
  until booted; do
    kill -0 "$ct_pid" 2>/dev/null || find_init || true
    if ! launcher_alive || ((SECONDS >= deadline)); then
      say "e2e: $kind container did not finish booting; console:" >&2
      tail -n 30 "$ct_console" >&2 || true
      say "e2e: processes in the container:" >&2
      CX_TIMEOUT=10 cx ps -ef >&2 || true
      CX_TIMEOUT=10 cx runlevel >&2 || true
      return 1
    fi
    sleep 0.5
  done
}

# Sets ct_pid to the container's init: the child of systemd-nspawn that is
# PID 1 of its own PID namespace and already runs the init program, not one
# of nspawn's short-lived helpers.
find_init() {
  local want=init nspawn p
  [[ $ct_kind != systemd ]] || want=systemd
  ct_pid=
  for nspawn in $(children_of "$ct_launcher"); do
    for p in $(children_of "$nspawn"); do
      if [[ $(awk '$1 == "NSpid:" { print $NF }' "/proc/$p/status" 2>/dev/null) == 1 &&
        $(cat "/proc/$p/comm" 2>/dev/null) == "$want" ]]; then
        ct_pid=$p
        ct_pidns=$(readlink "/proc/$p/ns/pid")
        return 0
      fi
    done
  done
  return 1
}

booted() {
  local state
  case $ct_kind in
    systemd)
      state=$(CX_TIMEOUT=10 cx systemctl is-system-running 2>/dev/null) || true
      [[ $state == running || $state == degraded ]]
      ;;
    *)
      # Run level 2 is entered, and its rc script (a "wait" entry of inittab)
      # has ended: from then on init only respawns the gettys.
      state=$(CX_TIMEOUT=10 cx runlevel 2>/dev/null) || return 1
      [[ $state == *" 2" ]] || return 1
      ! CX_TIMEOUT=10 cx pgrep -f '^/bin/sh /etc/init.d/rc( |$)' >/dev/null 2>&1
      ;;
  esac
}

# --- root file systems ------------------------------------------------------

host_mirror() {
  if [[ -n ${OSTREL_E2E_MIRROR:-} ]]; then
    say "$OSTREL_E2E_MIRROR"
    return
  fi
  local f uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -r $f ]] || continue
    uri=$(grep -Eo '(https?|file)://[^ ]*/debian/?( |$)' "$f" | head -n1 | tr -d ' ') || true
    if [[ -n $uri ]]; then
      say "${uri%/}"
      return
    fi
  done
  die "no Debian mirror in the apt sources; set OSTREL_E2E_MIRROR"
}

cache_key() { printf '%s\n' "$@" | sha256sum | cut -c1-16; }


# Every descendant of a process, deepest first, then the process itself.
kill_tree() {
  local child
  for child in $(children_of "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}

# Builds the root file system $cache/$1/rootfs with the function $2 (given
# the target directory); the directory appears only once it is complete.
build_root() {
  local dir=$cache/$1 builder=$2 label=${1%-*}
  local tmp t0=$SECONDS
  tmp=$(mktemp -d "$cache/.build-$label.XXXXXX")
  say "e2e: bootstrapping the $label root file system into $dir"
  if ! "$builder" "$tmp/rootfs" >"$tmp/build.log" 2>&1; then
    say "e2e: building the $label root file system failed:"
    tail -n 30 "$tmp/build.log" || true
    rm -rf --one-file-system "$tmp"
    return 1
  fi
  touch "$tmp/.complete"
  mv -T "$tmp" "$dir"
  # Roots of older package lists are of no further use.
  find "$cache" -mindepth 1 -maxdepth 1 -type d -name "$label-*" ! -name "${dir##*/}" \
    -exec rm -rf --one-file-system {} +
  say "e2e: $label root file system ready in $((SECONDS - t0)) s"
}

root_ready() { [[ -f $cache/$1/.complete ]]; }

# debootstrap mounts /proc and /sys into the target; its own mount namespace
# makes sure a failed run leaves none of them on the host.
debootstrap_into() {
  local include=$1 target=$2
  timeout 900 unshare --mount --propagation private -- \
    debootstrap --variant=minbase --include="$include" "$SUITE" "$target" "$mirror"
  rm -rf "${target:?}"/var/cache/apt/archives/*.deb
}

readonly SYSTEMD_PKGS=systemd,systemd-sysv,dbus
readonly SYSV_PKGS=sysvinit-core,procps

build_systemd_root() { debootstrap_into "$SYSTEMD_PKGS" "$1"; }
build_sysv_root() { debootstrap_into "$SYSV_PKGS" "$1"; }

# OpenRC cannot be bootstrapped together with sysvinit-core, so it is added
# with apt to a copy of the System V root, in a container without boot.
build_openrc_root() {
  local target=$1
  cp -a "$sysv_root" "$target"
  timeout 600 unshare --mount --propagation private -- \
    env -i PATH=$CPATH sh -c '
      set -e
      mount -t tmpfs -o mode=0755 ostrel-e2e-run /run
      exec systemd-nspawn --register=no --keep-unit --resolv-conf=copy-host \
        --timezone=off --console=pipe -q -D "$1" \
        env DEBIAN_FRONTEND=noninteractive sh -c "apt-get update &&
          apt-get install -y --no-install-recommends openrc &&
          apt-get clean && rm -rf /var/lib/apt/lists/*"' sh "$target" </dev/null
}

# --- checks -----------------------------------------------------------------

declare -A npass nfail
cur=
fail_notes=()

pass() {
  npass[$cur]=$((npass[$cur] + 1))
  ((verbose == 0)) || say "  ok   [$cur] ${1:-}"
}
fail() {
  nfail[$cur]=$((nfail[$cur] + 1))
  fail_notes+=("$cur: $1")
  say "  FAIL [$cur] $1"
  if [[ -n ${2:-} ]]; then
    local line
    while IFS= read -r line; do say "       | $line"; done <<<"$2"
  fi
}

# check DESCRIPTION COMMAND...: the command's success is the check's.
check() {
  local desc=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    pass "$desc"
  else
    fail "$desc" "$(head -c 4000 "$work/check.out")"
  fi
}

# expect_eq DESCRIPTION EXPECTED ACTUAL
expect_eq() {
  if [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1" "$(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | head -n 60)"
  fi
}

# The last ostrel invocation: exit status and the messages
# of its log lines on standard error, with the date and time taken off.
o_rc=0
# While the probe stands in for /usr/bin/ostrel, the control commands run the
# real program directly, so only the init system's start leaves a record.
ostrel_bin=/usr/bin/ostrel
o_msgs=

ostrel() {
  local rc=0
  cx "$ostrel_bin" "$@" >"$work/o.out" 2>"$work/o.err" || rc=$?
  o_rc=$rc
  o_msgs=$(sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##' "$work/o.err")
}

# expect_ostrel DESCRIPTION STATUS [MESSAGE...]: the exit status and the log
# messages that follow the two build lines, byte for byte.
expect_ostrel() {
  local desc=$1 want_rc=$2
  shift 2
  local want_msgs build got_after
  build=$(head -n2 <<<"$o_msgs")
  got_after=$(tail -n +3 <<<"$o_msgs")
  if (($#)); then want_msgs=$(printf '%s\n' "$@"); else want_msgs=; fi
  if [[ $o_rc == "$want_rc" && $build == "BuildVersion: "*$'\n'"BuildDate: "* && $got_after == "$want_msgs" ]]; then
    pass "$desc"
  else
    fail "$desc" "$(printf 'exit status %s (expected %s); log messages:\n%s\nexpected after the build lines:\n%s' \
      "$o_rc" "$want_rc" "$o_msgs" "$want_msgs")"
  fi
}

# Runs ostrel and checks it in one go.
step() {
  local desc=$1 want_rc=$2 control=$3
  shift 3
  ostrel --control "$control" --name "$SERVICE"
  expect_ostrel "$desc" "$want_rc" "$@"
}

file_bytes() { cx cat -- "$1"; }
file_mode() { cx stat -c '%a %U:%G %F' -- "$1"; }
absent() { ! cx test -e "$1" && ! cx test -L "$1"; }
present() { cx test -e "$1"; }

# Everything below /etc, with types, modes, link targets and content hashes,
# to prove that a refused command wrote nothing there.
etc_manifest() {
  cx sh -c 'find /etc /var/log /tmp -xdev -printf "%p %y %m %l\n" | sort
            find /etc -xdev -type f -print0 | sort -z | xargs -0 sha256sum'
}

# Waits up to $1 seconds for a container command to succeed.
eventually() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.3
  done
}

not() { ! "$@"; }
unit_state_is() { [[ $(cx systemctl is-active "$1" 2>/dev/null) == "$2" ]]; }
journal_has() { cx journalctl -u "$1" --no-pager -o cat | grep -qE -- "$2"; }
rc_registered() { cx rc-update show | grep -qE "^ *$SERVICE \|"; }
supervisor_running() { cx pgrep -x supervise-daemo >/dev/null; }
fatal_lines_at_least() {
  local n
  n=$(cx grep -c ' not implemented$' /var/log/ostrel.err) || true
  ((${n:-0} >= $1))
}
script_says() {
  local out
  out=$(cx service "$SERVICE" "$1" 2>&1) || true
  grep -qxF -- "$2" <<<"$out" || { say "service $SERVICE $1 printed:"; say "$out"; return 1; }
}
grep_in() { local pattern=$1; shift; cx sh -c 'cat -- "$@" 2>/dev/null' sh "$@" | grep -qF -- "$pattern"; }

# The executable the init system starts is swapped for a recorder of its
# argument list, directory, SERVICE_NAME and open-file limit, which then runs
# the real program; so what the init system really did is observed, not what
# the definition file says it should do.
install_probe() {
  cx sh -c 'set -e
    mv /usr/bin/ostrel /usr/bin/ostrel.real
    cat > /usr/bin/ostrel <<"EOF"
#!/bin/sh
{
  printf "argv=%s\n" "$*"
  printf "cwd=%s\n" "$(pwd -P)"
  printf "SERVICE_NAME=%s\n" "${SERVICE_NAME-<unset>}"
  printf "nofile=%s\n" "$(ulimit -n)"
} > /run/ostrel-probe.tmp && mv /run/ostrel-probe.tmp /run/ostrel-probe
exec /usr/bin/ostrel.real "$@"
EOF
    chmod 0755 /usr/bin/ostrel
    rm -f /run/ostrel-probe'
  ostrel_bin=/usr/bin/ostrel.real
}
remove_probe() {
  cx mv /usr/bin/ostrel.real /usr/bin/ostrel
  ostrel_bin=/usr/bin/ostrel
}
probe_value() { cx sed -n "s/^$1=//p" /run/ostrel-probe; }

# The open-file limit systemd can give a service asking for $1: without
# CAP_SYS_RESOURCE in the container (some sandboxes drop it) systemd cannot
# raise the hard limit it inherited and applies the closest value it may.
nofile_limit_possible() {
  local bnd hard
  bnd=$(cx sed -n 's/^CapBnd:[[:space:]]*//p' /proc/1/status)
  if (((16#$bnd >> 24) & 1)); then
    say "$1"
    return
  fi
  hard=$(cx sh -c 'ulimit -Hn')
  if [[ $hard != unlimited ]] && ((hard < $1)); then
    say "  note [$cur] no CAP_SYS_RESOURCE in the container: open-file limit capped at $hard" >&2
    say "$hard"
  else
    say "$1"
  fi
}

# Checks every field the probe recorded against the expected directory and
# open-file limit ("" leaves the limit unchecked).
check_probe() {
  local want_cwd=$1 want_nofile=$2
  if ! eventually 20 cx test -s /run/ostrel-probe; then
    fail "the init system ran the service executable (no probe record)"
    return
  fi
  pass "the init system ran the service executable"
  expect_eq "the service runs with the single argument run" "run" "$(probe_value argv)"
  expect_eq "the service runs in $want_cwd" "$want_cwd" "$(probe_value cwd)"
  expect_eq "the service gets SERVICE_NAME=$SERVICE" "$SERVICE" "$(probe_value SERVICE_NAME)"
  if [[ -n $want_nofile ]]; then
    expect_eq "the service's open-file limit is $want_nofile" "$want_nofile" "$(probe_value nofile)"
  fi
}

# Names an administrator must not be able to smuggle into paths, unit files,
# scripts or tool arguments. Each must be refused with nothing written.
hostile_names=(
  "../../tmp/escape"
  "x/y"
  "a b"
  $'evil\nExecStartPre=/bin/touch /tmp/pwned'
  'x;touch /tmp/pwned'
  '$(touch /tmp/pwned)'
  '`touch /tmp/pwned`'
  "-rf"
  "--help"
  "."
  ".."
)

check_hostile_names() {
  local before after name control
  cx rm -f /tmp/pwned
  before=$(etc_manifest)
  for name in "${hostile_names[@]}"; do
    for control in install uninstall start; do
      ostrel --control "$control" --name "$name"
      expect_eq "--control $control --name $(printf '%q' "$name") is refused" 1 "$o_rc"
    done
  done
  # An uninstall that followed the name out of /etc/init.d would remove this.
  ostrel --control uninstall --name ../../etc/hostname
  expect_eq "--control uninstall --name ../../etc/hostname is refused" 1 "$o_rc"
  after=$(etc_manifest)
  expect_eq "refused names wrote nothing below /etc, /var/log and /tmp" "$before" "$after"
  check "no injected command ran" absent /tmp/pwned
}

# --- expected definition files ----------------------------------------------

readonly EXE=/usr/bin/ostrel
readonly EXE_DIR=/usr/bin

expected_unit() {
  printf '%s\n' \
    "[Unit]" \
    "Description=$SERVICE service" \
    "ConditionFileIsExecutable=$EXE" \
    "" \
    "" \
    "[Service]" \
    "StartLimitInterval=5" \
    "StartLimitBurst=10" \
    "ExecStart=$EXE \"run\"" \
    "" \
    "WorkingDirectory=$EXE_DIR" \
    "" \
    "" \
    "" \
    "" \
    "LimitNOFILE=1048576" \
    "Restart=always" \
    "" \
    "RestartSec=120" \
    "EnvironmentFile=-/etc/sysconfig/$SERVICE" \
    "" \
    "Environment=SERVICE_NAME=$SERVICE" \
    "[Install]" \
    "WantedBy=multi-user.target"
}

expected_openrc_script() {
  printf '%s\n' \
    "#!/sbin/openrc-run" \
    "supervisor=supervise-daemon" \
    "name=\"$SERVICE service\"" \
    "description=\"$SERVICE service\"" \
    "command=$EXE" \
    'command_args="run "' \
    'name=$(basename $(readlink -f $command))' \
    'supervise_daemon_args="--stdout /var/log/${name}.log --stderr /var/log/${name}.err"' \
    "" \
    "export SERVICE_NAME=$SERVICE" \
    ""
}

# The part of the System V script whose lines are fixed: everything up to
# the empty line after the LSB header.
expected_sysv_head() {
  printf '%s\n' \
    "#!/bin/sh" \
    "# For RedHat and cousins:" \
    "# chkconfig: - 99 01" \
    "# description: $SERVICE service" \
    "# processname: $EXE" \
    "" \
    "### BEGIN INIT INFO" \
    "# Provides:          $EXE" \
    "# Required-Start:" \
    "# Required-Stop:" \
    "# Default-Start:     2 3 4 5" \
    "# Default-Stop:      0 1 6" \
    "# Short-Description: $SERVICE service" \
    "# Description:       $SERVICE service" \
    "### END INIT INFO" \
    ""
}

# Compares a file inside the container with the expected bytes (the command
# substitution would drop trailing line feeds, so compare through files).
expect_file_bytes() {
  local desc=$1 path=$2 expected_file=$3
  if file_bytes "$path" >"$work/actual" 2>&1 && cmp -s "$expected_file" "$work/actual"; then
    pass "$desc"
  else
    fail "$desc" "$(diff -u "$expected_file" "$work/actual" | cat -A | head -n 80)"
  fi
}

# --- scenarios --------------------------------------------------------------

install_package() {
  local name
  name=$(basename "$deb")
  cx sh -c 'cat > "/root/$1"' sh "$name" <"$deb" || return 1
  cx dpkg -i "/root/$name" >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log" >&2
    return 1
  }
  cx dpkg-query -W -f='${Status}' ostrel | grep -qx 'install ok installed' &&
    cx test -x "$EXE"
}

# Shared first steps: status before install, then install and a refused
# second install. $1 is the definition file path of this init system.
common_install() {
  local path=$1 not_installed_msgs=("${@:2}")
  ostrel --control status
  expect_ostrel "status of the never installed default service" 1 "${not_installed_msgs[@]}"
  step "status before install" 1 status "${not_installed_msgs[@]}"
  check "no definition file before install" absent "$path"

  step "install" 0 install
  check "install wrote $path" present "$path"
  local before
  before=$(cx sha256sum "$path")
  step "a second install is refused" 1 install \
    "Failed to install $SERVICE service: Init already exists: $path"
  expect_eq "the refused install left the definition file as it was" "$before" "$(cx sha256sum "$path")"
}

scenario_systemd() {
  local unit=$SERVICE.service path=/etc/systemd/system/$SERVICE.service
  common_install "$path" "status= 0 err= the service is not installed" "the service is not installed"

  # Detection: the unit went where systemd reads it, and no init script.
  check "detection chose systemd: no /etc/init.d/$SERVICE" absent "/etc/init.d/$SERVICE"
  expected_unit >"$work/expected"
  expect_file_bytes "the unit file has the expected 24 lines" "$path" "$work/expected"
  expect_eq "unit file mode and owner" "644 root:root regular file" "$(file_mode "$path")"
  expect_eq "install enabled the unit" "enabled" "$(cx systemctl is-enabled "$unit" 2>&1)"
  expect_eq "install did not start the unit" "inactive" "$(cx systemctl is-active "$unit" 2>&1)"
  local warnings
  warnings=$(cx journalctl -b --no-pager -o cat | grep -F "$unit:" || true)
  expect_eq "systemd loaded the unit without complaints" "" "$warnings"

  step "status after install is stopped" 0 status "status= 2 err= <nil>"

  step "start" 0 start
  # The service fails at once and waits RestartSec before the next try:
  # systemd calls that "activating", and status reports it as running.
  check "the failing service waits for its restart" eventually 20 unit_state_is "$unit" activating
  step "status while the service waits for its restart is running" 0 status "status= 1 err= <nil>"
  expect_eq "systemd saw the service exit with status 1" 1 \
    "$(cx systemctl show -p ExecMainStatus --value "$unit" 2>&1)"
  check "the journal holds the service's fatal line 'not implemented'" \
    eventually 10 journal_has "$unit" ' not implemented$'
  check "the journal holds the service's build lines" journal_has "$unit" ' BuildVersion: '
  check "the journal holds no 'run' help screen or usage error" not journal_has "$unit" 'Usage|flag provided'


  step "stop" 0 stop
  expect_eq "stop made the unit inactive" "inactive" "$(cx systemctl is-active "$unit" 2>&1)"
  step "status after stop is stopped" 0 status "status= 2 err= <nil>"

  step "restart" 0 restart
  step "status after restart is running" 0 status "status= 1 err= <nil>"
  step "stop after restart" 0 stop

  install_probe
  step "start with the probe in place" 0 start
  check_probe "$EXE_DIR" "$(nofile_limit_possible 1048576)"
  step "stop the probed service" 0 stop
  remove_probe

  step "uninstall" 0 uninstall
  check "uninstall removed the unit file" absent "$path"
  check "uninstall removed the multi-user.target.wants link" \
    absent "/etc/systemd/system/multi-user.target.wants/$unit"
  step "status after uninstall" 1 status "status= 0 err= the service is not installed" "the service is not installed"
  step "a new install after uninstall succeeds" 0 install
  step "and its uninstall" 0 uninstall
}

scenario_sysv() {
  local path=/etc/init.d/$SERVICE
  common_install "$path" "status= 0 err= exit status 1" "exit status 1"

  expected_sysv_head >"$work/expected"
  local lines
  lines=$(wc -l <"$work/expected")
  check "detection chose System V init: an init script" cx test -f "$path"
  check "detection chose System V init: no systemd unit" absent "/etc/systemd/system/$SERVICE.service"
  file_bytes "$path" >"$work/script" || true
  if cmp -s "$work/expected" <(head -n "$lines" "$work/script"); then pass "the init script's header is exact"; else
    fail "the init script's header is exact" "$(diff -u "$work/expected" <(head -n "$lines" "$work/script"))"
  fi
  local want
  for want in 'cmd="/usr/bin/ostrel "run""' 'stdout_log="/var/log/$name.log"' \
    'stderr_log="/var/log/$name.err"' "export SERVICE_NAME=$SERVICE"; do
    expect_eq "the init script has the line $want" 1 "$(grep -cxF -- "$want" "$work/script")"
  done
  check "the init script keeps its pid in /var/run/\$name.pid" \
    grep -qxE 'pid_file="?/var/run/\$name\.pid"?' "$work/script"
  check "the init script changes to '$EXE_DIR' before starting" grep -qF "cd '$EXE_DIR'" "$work/script"
  expect_eq "init script mode and owner" "755 root:root regular file" "$(file_mode "$path")"
  local level link
  for level in 2 3 4 5; do
    link=/etc/rc$level.d/S50$SERVICE
    expect_eq "start link $link" "$path" "$(cx readlink "$link" 2>&1)"
  done
  for level in 0 1 6; do
    link=/etc/rc$level.d/K02$SERVICE
    expect_eq "kill link $link" "$path" "$(cx readlink "$link" 2>&1)"
  done

  # A stopped service: the script prints "Stopped" and exits 1, which the
  # backend passes on as the error of the query.
  expect_eq "the script reports the service stopped" "Stopped" "$(cx service "$SERVICE" status 2>&1)"
  step "status after install" 1 status "status= 0 err= exit status 1" "exit status 1"

  # The service exits at once; the script's re-check finds no process.
  step "start of a service that exits at once is refused" 1 start "Failed to start $SERVICE service: exit status 1"
  if [[ $o_rc == 0 ]]; then
    say "  note [sysv] the script re-checked the new process before it had ended: its start branch races"
  fi
  check "the service's standard error is in /var/log/$SERVICE.err" \
    eventually 10 grep_in "not implemented" "/var/log/$SERVICE.err"
  check "the service's build lines are in /var/log/$SERVICE.err" grep_in "BuildVersion: " "/var/log/$SERVICE.err"
  check "the service's standard output file exists" present "/var/log/$SERVICE.log"
  check "the script says why it could not start" script_says start \
    "Unable to start, see /var/log/$SERVICE.log and /var/log/$SERVICE.err"
  step "status after the failed start" 1 status "status= 0 err= exit status 1" "exit status 1"

  step "stop of a service that is not running succeeds" 0 stop
  expect_eq "the script says it was not running" "Not running" "$(cx service "$SERVICE" stop 2>&1)"
  step "restart stops, then fails to start" 1 restart "Failed to restart $SERVICE service: exit status 1"

  install_probe
  ostrel --control start --name "$SERVICE"
  check_probe "$EXE_DIR" ""
  ostrel --control stop --name "$SERVICE"
  remove_probe

  step "uninstall" 0 uninstall
  check "uninstall removed the init script" absent "$path"
  # The links stay: uninstall deletes the script file and nothing else.
  expect_eq "uninstall leaves the start links" "$path" "$(cx readlink "/etc/rc2.d/S50$SERVICE" 2>&1)"
  step "status after uninstall" 1 status "status= 0 err= exit status 1" "exit status 1"
  step "a new install over the old links succeeds" 0 install
  expect_eq "the old links point at the new script" "$path" "$(cx readlink "/etc/rc0.d/K02$SERVICE" 2>&1)"
  step "and its uninstall" 0 uninstall
}

scenario_openrc() {
  local path=/etc/init.d/$SERVICE
  common_install "$path" "status= 0 err= exit status 1" "exit status 1"

  check "detection chose OpenRC: no systemd unit" absent "/etc/systemd/system/$SERVICE.service"
  expected_openrc_script >"$work/expected"
  expect_file_bytes "the OpenRC script has the expected 11 lines" "$path" "$work/expected"
  expect_eq "OpenRC script mode and owner" "755 root:root regular file" "$(file_mode "$path")"
  check "rc-update added the service to a run level" rc_registered
  step "status after install is stopped" 0 status "status= 2 err= <nil>"

  step "start" 0 start
  # Standard output and error go to files named after the executable.
  check "the service's standard error is in /var/log/ostrel.err" \
    eventually 10 grep_in "not implemented" /var/log/ostrel.err
  check "the service's build lines are in /var/log/ostrel.err" grep_in "BuildVersion: " /var/log/ostrel.err
  check "the service's standard output file exists" present /var/log/ostrel.log
  # supervise-daemon starts the failing service again and again, until it
  # reaches its respawn limit and gives up; OpenRC then calls it stopped.
  check "supervise-daemon restarted the failing service" eventually 20 fatal_lines_at_least 3
  check "supervise-daemon gave up on the failing service" eventually 30 not supervisor_running
  step "status once supervise-daemon gave up is stopped" 0 status "status= 2 err= <nil>"

  step "stop" 0 stop
  step "status after stop is stopped" 0 status "status= 2 err= <nil>"
  step "restart" 0 restart
  step "stop after restart" 0 stop

  install_probe
  ostrel --control start --name "$SERVICE"
  # The OpenRC script names no directory; supervise-daemon starts it in /.
  check_probe "/" ""
  ostrel --control stop --name "$SERVICE"
  remove_probe

  step "uninstall" 0 uninstall
  check "uninstall removed the OpenRC script" absent "$path"
  check "uninstall removed the run-level registration" not rc_registered
  step "status after uninstall" 1 status "status= 0 err= exit status 1" "exit status 1"
}

# --- main -------------------------------------------------------------------

if [[ -z $deb ]]; then
  if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    [[ $build_dir == "$repo/build/default" ]] || die "$build_dir is not a configured build directory"
    timeout 300 cmake --preset default -S "$repo" >/dev/null
  fi
  say "e2e: building the Debian package in $build_dir"
  timeout 1200 cmake --build "$build_dir" --target package -j"$(nproc)" >"$work/package.log" 2>&1 || {
    tail -n 40 "$work/package.log" >&2
    die "building the package failed"
  }
  deb=$(find "$build_dir" -maxdepth 1 -name 'ostrel_*_amd64.deb' -newer "$build_dir/CMakeCache.txt" -printf '%T@ %p\n' |
    sort -rn | head -n1 | cut -d' ' -f2-)
  [[ -n $deb ]] || die "the build left no ostrel_*_amd64.deb in $build_dir"
fi
[[ -f $deb ]] || die "no such package: $deb"
deb=$(realpath "$deb")

# The package itself.
cur=package
npass[$cur]=0
nfail[$cur]=0
version=$(dpkg-deb -f "$deb" Version)
expect_eq "package file name" "ostrel_${version}_amd64.deb" "$(basename "$deb")"
expect_eq "package name" "ostrel" "$(dpkg-deb -f "$deb" Package)"
expect_eq "package architecture" "amd64" "$(dpkg-deb -f "$deb" Architecture)"
# The executable is static: it needs nothing from the target machine.
expect_eq "package dependencies" "" "$(dpkg-deb -f "$deb" Depends Pre-Depends)"
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $NF}')
check "package holds /usr/bin/ostrel, root-owned and executable" \
  grep -qxF -- "-rwxr-xr-x root/root ./usr/bin/ostrel" <<<"$contents"
if [[ -f $repo/cmd/ostrel/ostrel.1 ]]; then
  check "package holds the compressed manual page" \
    grep -qxF -- "-rw-r--r-- root/root ./usr/share/man/man1/ostrel.1.gz" <<<"$contents"
fi
say "package: $(basename "$deb"): ${npass[$cur]} passed, ${nfail[$cur]} failed"

mirror=$(host_mirror)
mkdir -p "$cache"
chmod 0755 "$cache"
exec {lock}>"$cache/.lock"
flock -w 1200 "$lock" || die "another run held $cache/.lock for 20 minutes"

IFS=, read -r -a kinds <<<"$only"
for kind in "${kinds[@]}"; do
  [[ $kind == systemd || $kind == sysv || $kind == openrc ]] || die "unknown init system: $kind"
done
# Package lists and preparation steps name each root; the names key the cache.
systemd_id=systemd-$(cache_key "$ROOT_LAYOUT" "$SUITE" minbase "$SYSTEMD_PKGS")
sysv_id=sysv-$(cache_key "$ROOT_LAYOUT" "$SUITE" minbase "$SYSV_PKGS")
openrc_id=openrc-$(cache_key "$ROOT_LAYOUT" "$sysv_id" apt:openrc)
declare -A roots=([systemd]=$systemd_id [sysv]=$sysv_id [openrc]=$openrc_id)
sysv_root=$cache/$sysv_id/rootfs

# Leftovers of an interrupted build; the lock says no other run is building.
find "$cache" -mindepth 1 -maxdepth 1 -name '.build-*' -exec rm -rf --one-file-system {} +
if [[ ${OSTREL_E2E_REFRESH:-0} == 1 ]]; then
  for kind in "${kinds[@]}"; do rm -rf --one-file-system "${cache:?}/${roots[$kind]}"; done
  [[ $only != *openrc* ]] || rm -rf --one-file-system "${cache:?}/$sysv_id"
fi
wanted() { [[ ,$only, == *,$1,* ]]; }
# systemd and System V roots are independent: bootstrap them side by side.
if wanted systemd && ! root_ready "$systemd_id"; then
  build_root "$systemd_id" build_systemd_root &
  builder_pids+=($!)
fi
if { wanted sysv || wanted openrc; } && ! root_ready "$sysv_id"; then
  build_root "$sysv_id" build_sysv_root &
  builder_pids+=($!)
fi
for pid in "${builder_pids[@]}"; do
  wait "$pid" || die "bootstrapping failed"
done
builder_pids=()
if wanted openrc && ! root_ready "$openrc_id"; then
  build_root "$openrc_id" build_openrc_root || die "preparing the OpenRC root failed"
fi
flock -u "$lock"

summaries=()
total_pass=${npass[package]}
total_fail=${nfail[package]}
for kind in "${kinds[@]}"; do
  cur=$kind
  npass[$cur]=0
  nfail[$cur]=0
  t0=$SECONDS
  say "e2e: $kind"
  if boot_container "$kind" "$cache/${roots[$kind]}/rootfs"; then
    pass "the container booted ($((SECONDS - t0)) s)"
    if install_package; then
      pass "dpkg -i installed the package"
      # Called as part of a list, the scenario runs without errexit: a step
      # that fails unexpectedly costs its own checks, not the remaining ones.
      "scenario_$kind" || true
      check_hostile_names || true
    else
      fail "dpkg -i of $(basename "$deb") in the container"
    fi
  else
    fail "the container booted"
  fi
  t1=$SECONDS
  stop_container
  if ((ct_forced)); then
    fail "the container's init did not shut down when asked; its processes were killed"
  else
    pass "the container shut down when asked ($((SECONDS - t1)) s)"
  fi
  remove_container_dir
  total_pass=$((total_pass + npass[$cur]))
  total_fail=$((total_fail + nfail[$cur]))
  result=PASS
  ((nfail[$cur] == 0)) || result=FAIL
  summaries+=("$(printf '%-8s %s: %d passed, %d failed (%d s)' "$kind" "$result" "${npass[$cur]}" "${nfail[$cur]}" $((SECONDS - t0)))")
  say "${summaries[-1]}"
done

say "--- end-to-end summary ($((SECONDS - run_start)) s)"
for line in "${summaries[@]}"; do say "$line"; done
if ((total_fail)); then
  say "failed checks:"
  printf '  %s\n' "${fail_notes[@]}"
fi
say "e2e: $total_pass passed, $total_fail failed"
((total_fail == 0))
