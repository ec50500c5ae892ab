# Samba for the demo, sourced by scripts/demo inside its private mount and network namespaces:
# smbd with every directory below /tmp/.demo-samba (the namespace's tmpfs), a private tdbsam
# passdb, the smb.conf and include file at cifsconf's default places in the private /etc, and a
# random password per user kept in smbclient authentication files (mode 600), so no password is
# written in this script or shown in the demo's output.
#
#   samba_setup USER...   smb.conf, passdb entries and /tmp/.demo-samba/USER.auth for each user
#   samba_start           smbd --foreground in the background; waits until it answers
#   samba_stop            SIGTERM to the pid in smbd's PID file; waits for smbd and its helpers
#   samba_gone            true when no process of smbd's process group is left
#   smb_get SHARE USER FILE   what a client of USER gets (runs through the demo's run)

samba_dir=/tmp/.demo-samba
samba_conf=/etc/isomount/smb.conf
samba_pid=""
samba_group=""

samba_setup() {
  local d
  for d in private lock state cache pid ncalrpc binddns log; do mkdir -p "$samba_dir/$d" || return 1; done
  mkdir -p /etc/isomount || return 1
  cat >"$samba_conf" <<EOC || return 1
[global]
	private dir = $samba_dir/private
	lock directory = $samba_dir/lock
	state directory = $samba_dir/state
	cache directory = $samba_dir/cache
	pid directory = $samba_dir/pid
	ncalrpc dir = $samba_dir/ncalrpc
	binddns dir = $samba_dir/binddns
	log file = $samba_dir/log/log.%m
	passdb backend = tdbsam:$samba_dir/private/passdb.tdb
	usershare path =
	interfaces = lo
	bind interfaces only = yes
	disable netbios = yes
	map to guest = Never
	load printers = no
	printcap name = /dev/null
	disable spoolss = yes
	include = /run/isomount/smb/isoshares.conf
EOC
  mkdir -p -m 700 /run/isomount /run/isomount/smb && : >/run/isomount/smb/isoshares.conf || return 1
  local user pw
  for user in "$@"; do
    pw=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    printf '%s\n%s\n' "$pw" "$pw" | smbpasswd -c "$samba_conf" -s -a "$user" >/dev/null || return 1
    (umask 077; printf 'username = %s\npassword = %s\n' "$user" "$pw" >"$samba_dir/$user.auth") || return 1
  done
}

samba_start() {
  # Never --no-process-group: on SIGTERM smbd signals its whole process group, which must be its
  # own and not the demo's.
  smbd --foreground -s "$samba_conf" -l "$samba_dir/log" >"$samba_dir/smbd.out" 2>&1 &
  samba_pid=$!
  samba_group=$samba_pid  # smbd makes itself the leader of a new session and process group
  local i
  for i in $(seq 1 100); do
    if [ -s "$samba_dir/pid/smbd.pid" ] && smbclient -s "$samba_conf" -N -L //127.0.0.1 >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$samba_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$samba_dir/smbd.out" >&2
  samba_stop
  return 1
}

samba_stop() {
  [ -n "$samba_pid" ] || return 0
  local pid i
  pid=$(cat "$samba_dir/pid/smbd.pid" 2>/dev/null)
  [ "$pid" = "$samba_pid" ] || pid=$samba_pid
  kill -TERM "$pid" 2>/dev/null
  wait "$samba_pid" 2>/dev/null
  # Its helpers share its process group (it is the group's leader): wait until none is left.
  for i in $(seq 1 100); do
    kill -0 -- "-$samba_pid" 2>/dev/null || { samba_pid=""; return 0; }
    sleep 0.05
  done
  kill -KILL -- "-$samba_pid" 2>/dev/null
  samba_pid=""
  return 1
}

samba_gone() { [ -z "$samba_group" ] || ! kill -0 -- "-$samba_group" 2>/dev/null; }

smb_get() {
  run smbclient -s "$samba_conf" "//127.0.0.1/$1" -A "$samba_dir/$2.auth" -c "get $3 -"
}

# The list of shares that the server gives USER (smbclient -L, one share a line).
smb_list() {
  run smbclient -s "$samba_conf" -L //127.0.0.1 -A "$samba_dir/$1.auth" -g
}
