#!/bin/sh
# Boot test, stage "base", in a chroot of the new root: the Debian packages unpacked there are
# installed by dpkg proper (maintainer scripts, database), as a bootstrap's second stage does.
set -e
export DEBIAN_FRONTEND=noninteractive DEBCONF_NONINTERACTIVE_SEEN=true LC_ALL=C.UTF-8
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
debs=/var/cache/boottest/debs
# Nothing may be started while the root is made: no init system runs, and none is asked.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
dpkg --force-depends --force-confnew --install $(ls "$debs"/*.deb) >/var/log/boottest-base.log 2>&1 ||
  { tail -40 /var/log/boottest-base.log; exit 1; }
dpkg --configure -a
depmod "$(ls /usr/lib/modules)"
rm -f /usr/sbin/policy-rc.d
rm -rf /var/cache/boottest
echo isomount-boot >/etc/hostname
echo '/dev/vda / ext4 defaults 0 1' >/etc/fstab
echo "boottest: base ready ($(dpkg-query -f '.\n' -W | wc -l) packages)"
