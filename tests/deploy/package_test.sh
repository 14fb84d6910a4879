#!/usr/bin/env bash
# The Debian package's maintainer scripts, run by dpkg itself: the package
# that cpack makes of this build is installed with `dpkg -i` into a
# throwaway root, made in a mount namespace of this test's own from the
# host's /usr (an overlay, so nothing reaches the host's) and a fresh /etc
# and /var that know only root. Checked: the sift user and group exist after
# the install, as the system user the units want; systemd is told of the
# units when it runs (a recording systemctl stands in for it) and not
# otherwise; a second install changes nothing; removal reloads systemd and
# keeps the user; without systemd-sysusers, or when it fails, the user is
# made all the same.
#
#   package_test.sh BUILD_DIR
# Exit status 0 passed, 1 failed, 77 skipped (the reason on standard output).
set -euo pipefail

build=${1:?usage: package_test.sh BUILD_DIR}
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "installing a package into a root of its own needs root; not running as root"
for p in cpack dpkg dpkg-deb unshare chroot getent; do
  command -v "$p" >/dev/null || skip "no $p"
done
[[ -L /bin && -L /lib ]] || skip "the host's /bin and /lib are not links into /usr (needed to build the root)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/cpack" \
      -D CPACK_OUTPUT_FILE_PREFIX="$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack: $(tail -5 "$tmp/cpack.log")"
deb=$(ls "$tmp"/out/*.deb)
[[ -n $deb ]] || fail "cpack made no package"
rm -rf "$tmp/cpack"
if ! unshare --mount --propagation private true 2>/dev/null; then
  skip "cannot make a mount namespace here"
fi

# Everything below runs in a mount namespace of its own: the mounts end with
# it.
cat >"$tmp/inside.sh" <<'INSIDE'
set -euo pipefail
tmp=$1 deb=$2
fail() { echo "FAILED: $*"; exit 1; }
mount -t tmpfs tmpfs "$tmp/t" || { echo "SKIPPED: cannot mount a tmpfs"; exit 77; }
r=$tmp/t/root
mkdir -p "$r"/{usr,etc,tmp,dev,proc,root,run/systemd/system} "$tmp/t"/{upper,work} \
         "$r"/var/lib/dpkg/{info,updates,triggers,alternatives} "$r"/var/{log,cache}
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$tmp/t/upper,workdir=$tmp/t/work" "$r/usr" ||
  { echo "SKIPPED: cannot mount an overlay over /usr"; exit 77; }
for d in bin sbin lib lib32 lib64 libx32; do [[ -L /$d ]] && ln -s "$(readlink "/$d")" "$r/$d"; done
touch "$r/dev/null"
mount --bind /dev/null "$r/dev/null" || { echo "SKIPPED: cannot bind /dev/null into the root"; exit 77; }
mount --bind -o ro /proc "$r/proc" 2>/dev/null || true
: >"$r/var/lib/dpkg/status"; : >"$r/var/lib/dpkg/available"
fresh_etc() {  # an /etc that knows root alone
  rm -rf "$r/etc"; mkdir -p "$r/etc"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$r/etc/passwd"
  printf 'root:x:0:\n' >"$r/etc/group"
  printf 'root:*:19000:0:99999:7:::\n' >"$r/etc/shadow"
  printf 'root:*::\n' >"$r/etc/gshadow"
  chmod 640 "$r/etc/shadow" "$r/etc/gshadow"
  printf 'passwd: files\ngroup: files\nshadow: files\n' >"$r/etc/nsswitch.conf"
  [[ -f /etc/login.defs ]] && cp /etc/login.defs "$r/etc/"
  return 0
}
fresh_etc
# systemctl as a recorder: each call, one line.
cat >"$r/usr/bin/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>/tmp/systemctl.calls
FAKE
chmod 755 "$r/usr/bin/systemctl"
cp "$deb" "$r/tmp/package.deb"
in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin "$@"; }
dpkg_in_root() {  # the package's dependencies are the host's, unknown to this root's dpkg
  in_root dpkg --force-depends "$@" >"$tmp/dpkg.log" 2>&1 || fail "dpkg $*: $(cat "$tmp/dpkg.log")"
}
calls() { cat "$r/tmp/systemctl.calls" 2>/dev/null || true; }
reloads() { calls | grep -c '^--system daemon-reload$' || true; }
check_user() {  # check_user WHO: the sift user and group as the units want them
  local pw gr
  pw=$(in_root getent passwd sift) || fail "$1: no user sift after the install"
  gr=$(in_root getent group sift) || fail "$1: no group sift after the install"
  IFS=: read -r _ _ uid gid _ home shell <<<"$pw"
  [[ $gid == "$(cut -d: -f3 <<<"$gr")" ]] || fail "$1: sift's group is not the group sift: $pw / $gr"
  (( uid > 0 && uid < 1000 )) || fail "$1: sift is not a system user (uid $uid)"
  [[ $home == /var/lib/sift ]] || fail "$1: sift's home is $home"
  [[ $shell == */nologin ]] || fail "$1: sift's shell is $shell"
  [[ $(grep -c '^sift:' "$r/etc/passwd") == 1 ]] || fail "$1: sift is in /etc/passwd more than once"
}

# With systemd running (its run directory is there): the user, one reload.
dpkg_in_root -i /tmp/package.deb
[[ -x $r/usr/bin/worker && -f $r/usr/lib/systemd/system/depot.service ]] || fail "the package's files are not installed"
check_user "first install"
[[ -d $r/etc/sift/depot && -d $r/etc/sift/worker ]] || fail "no /etc/sift/depot and /etc/sift/worker"
[[ $(calls) == "--system daemon-reload" ]] || fail "systemctl calls after the install: '$(calls)'"
# Again (an upgrade in place): the same user, reloaded again (the old
# package's postrm and the new one's postinst each reload).
dpkg_in_root -i /tmp/package.deb
check_user "second install"
n=$(reloads)
(( n >= 2 )) || fail "systemctl calls after the second install: '$(calls)'"
# Removed: systemd reloaded, the user kept (its files may remain).
dpkg_in_root -r siftcluster
[[ ! -e $r/usr/bin/worker ]] || fail "dpkg -r left the programs"
(( $(reloads) == n + 1 )) || fail "systemctl calls after the removal: '$(calls)'"
check_user "after removal"

# No systemd running, and systemd-sysusers failing, then missing: the user
# from useradd, systemctl left alone.
rmdir "$r/run/systemd/system"
for sysusers in failing missing; do
  dpkg_in_root --purge siftcluster
  fresh_etc
  rm -f "$r/tmp/systemctl.calls" "$r/usr/bin/systemd-sysusers"
  [[ $sysusers == failing ]] && printf '#!/bin/sh\nexit 1\n' >"$r/usr/bin/systemd-sysusers" &&
    chmod 755 "$r/usr/bin/systemd-sysusers"
  dpkg_in_root -i /tmp/package.deb
  check_user "install without systemd, systemd-sysusers $sysusers"
  [[ -z $(calls) ]] || fail "systemctl called without systemd running: '$(calls)'"
done
echo "passed"
INSIDE
mkdir -p "$tmp/t"
unshare --mount --propagation private bash "$tmp/inside.sh" "$tmp" "$deb"
