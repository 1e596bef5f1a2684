#!/bin/sh
# Installs qv-docdb-control from this unpacked archive, for hosts that take
# neither its .deb nor its .rpm: the programs, the systemd unit and its
# helper, the service user's sysusers.d entry, the tmpfiles.d entry of the
# log and lock directories, the manual pages and the examples; then the
# service user, its configuration directory, its access to the log and lock
# directories, and a restart of the running instances (an upgrade leaves
# none on the old program).
#
#   sudo ./install.sh [--prefix=/usr/local]        install or upgrade
#   sudo ./install.sh --uninstall [--prefix=...]   stop, disable and remove
#   DESTDIR=/stage ./install.sh [--prefix=...]     only copy the files there
#
# The prefix is /usr/local (the default) or /usr: systemd reads units,
# sysusers.d and tmpfiles.d entries below both and below no other.
# Uninstalling keeps the configuration (/etc/nimbrel), the logs
# (/var/log/nimbrel) and the user, and takes back the user's access to the
# log and lock directories.
set -eu

name=qv-docdb-control
user=qv-docdb-control
prefix=/usr/local
action=install
for arg in "$@"; do
  case "$arg" in
    --prefix=*) prefix=${arg#--prefix=} ;;
    --uninstall) action=uninstall ;;
    -h | --help)
      sed -n '2,/^$/s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "install.sh: unknown argument $arg (see --help)" >&2
      exit 2
      ;;
  esac
done
case "$prefix" in
  /usr | /usr/local) ;;
  *)
    echo "install.sh: --prefix=$prefix: systemd finds units only below /usr and /usr/local" >&2
    exit 2
    ;;
esac
dest=${DESTDIR:-}
here=$(cd "$(dirname "$0")" && pwd)
umask 022

fail() {
  echo "install.sh: $*" >&2
  exit 1
}

# Every file of the archive, as a path below the prefix: bin/, lib/,
# libexec/ and share/ as they are, the README and the license where the packages put them.
files() {
  (cd "$here" && find bin lib libexec share -type f | LC_ALL=C sort)
  echo "share/doc/$name/README.md"
  echo "share/licenses/$name/LICENSE"
}
source_of() {
  case "$1" in
    "share/doc/$name/README.md") echo "$here/README.md" ;;
    "share/licenses/$name/LICENSE") echo "$here/LICENSE" ;;
    *) echo "$here/$1" ;;
  esac
}

systemd_running() { [ -z "$dest" ] && [ -d /run/systemd/system ]; }

if [ -z "$dest" ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root (or DESTDIR= to only copy the files)"
  # A packaged copy is upgraded and removed by its package manager only.
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed' ||
    rpm -q "$name" >/dev/null 2>&1; then
    fail "$name is installed as a package: upgrade or remove it with the package manager"
  fi
fi

if [ "$action" = uninstall ]; then
  if systemd_running; then
    systemctl stop "$name@*.service" >/dev/null 2>&1 || true
  fi
  if [ -z "$dest" ]; then
    for link in /etc/systemd/system/*.wants/"$name"@*.service; do
      if [ -L "$link" ]; then
        rm -f "$link"
      fi
    done
  fi
  for f in $(files); do
    rm -f "$dest$prefix/$f"
  done
  # The directories made for these files, if nothing else is in them; not
  # the prefix's own bin, lib, libexec, share, share/doc and share/man.
  for d in "share/doc/$name/examples" "share/doc/$name" "share/licenses/$name" share/licenses \
    share/man/man1 share/man/man8 lib/systemd/system lib/systemd lib/sysusers.d lib/tmpfiles.d \
    "libexec/$name"; do
    rmdir "$dest$prefix/$d" 2>/dev/null || true
  done
  if [ -z "$dest" ]; then
    rm -f "/run/lock/nimbrel/${name}_"*
    # The log and lock directories may hold other programs' files: only the
    # service user's access-list entry goes, with the mask it brought when
    # no other entry needs it, then the directory if nothing is left in it.
    for dir in /var/log/nimbrel /run/lock/nimbrel; do
      if [ -d "$dir" ] && getent passwd "$user" >/dev/null && command -v setfacl >/dev/null 2>&1; then
        setfacl -x "u:$user,m::" "$dir" 2>/dev/null || setfacl -x "u:$user" "$dir" 2>/dev/null || true
      fi
      rmdir "$dir" 2>/dev/null || true
    done
    rmdir /etc/nimbrel 2>/dev/null || true
  fi
  if systemd_running; then
    systemctl daemon-reload >/dev/null 2>&1 || true
  fi
  echo "install.sh: removed $name from $dest$prefix; kept /etc/nimbrel, /var/log/nimbrel and the user $user"
  exit 0
fi

# A program that does not load here (glibc older than 2.34, no OpenSSL 3)
# fails before anything is installed.
if [ -z "$dest" ]; then
  version=$("$here/bin/$name" --version 2>&1) ||
    fail "the agent does not run on this host (it needs glibc 2.34 or later and OpenSSL 3): $version"
fi

for f in $(files); do
  mode=0644
  case "$f" in bin/* | libexec/*) mode=0755 ;; esac
  target="$dest$prefix/$f"
  install -d -m 0755 "$(dirname "$target")"
  case "$f" in
    lib/systemd/system/*.service)
      # The unit names the program, its helper, README and examples by
      # their paths.
      sed -e "s|/usr/bin/|$prefix/bin/|g" -e "s|/usr/libexec/|$prefix/libexec/|g" \
        -e "s|/usr/share/doc/|$prefix/share/doc/|g" \
        "$(source_of "$f")" > "$target.new"
      chmod "$mode" "$target.new"
      mv -f "$target.new" "$target"
      ;;
    *)
      # Beside the old file, then renamed over it: a running agent keeps
      # its program, and no reader sees half a file.
      cp "$(source_of "$f")" "$target.new"
      chmod "$mode" "$target.new"
      mv -f "$target.new" "$target"
      ;;
  esac
done
[ -z "$dest" ] || exit 0

# The service user, from its sysusers.d entry; groupadd and useradd where
# there is no systemd-sysusers.
if command -v systemd-sysusers >/dev/null 2>&1; then
  systemd-sysusers "$prefix/lib/sysusers.d/$name.conf" || true
fi
nologin=/usr/sbin/nologin
[ -x "$nologin" ] || nologin=/sbin/nologin
getent group "$user" >/dev/null || groupadd -r "$user"
getent passwd "$user" >/dev/null ||
  useradd -r -g "$user" -d /nonexistent -M -s "$nologin" -c "$name agent" "$user"

# The token lives in /etc/nimbrel: readable by root and the service's group
# only. A directory that other programs already use is left as it is.
if [ ! -d /etc/nimbrel ]; then
  install -d -m 0750 -o root -g "$user" /etc/nimbrel
fi
# The log and lock directories are shared with the vendor's other
# programs: made when missing, never re-owned; the service user gets its
# own access-list entry on them (the tmpfiles.d entry, which the unit
# applies again before each start). setfacl comes with the acl package.
if command -v systemd-tmpfiles >/dev/null 2>&1; then
  systemd-tmpfiles --create "$prefix/lib/tmpfiles.d/$name.conf" || true
else
  for dir in /var/log/nimbrel /run/lock/nimbrel; do
    if [ ! -d "$dir" ]; then
      install -d -m 0755 "$dir"
    fi
    setfacl -m "u:$user:rwx" "$dir" ||
      echo "install.sh: $dir: no access-list entry for $user (install the acl package)" >&2
  done
fi

if systemd_running; then
  systemctl daemon-reload >/dev/null 2>&1 || true
  systemctl try-restart "$name@*.service" >/dev/null 2>&1 || true
fi
echo "install.sh: installed $version under $prefix"
