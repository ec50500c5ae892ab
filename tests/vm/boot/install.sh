#!/bin/sh
# Boot test, stage "install", in a chroot of the guest's root while no systemd runs, as an image
# build installs packages: our four packages through apt from their files, then what an
# administrator sets up (the data volume in /etc/fstab, the volume table, Samba including the
# shares, an SMB user), and the unit that runs one test phase per boot (phase.sh).
set -e
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
p=/run/payload
apt-get install -y $(ls "$p"/debs/*.deb) >/var/log/boottest-install.log 2>&1 ||
  { tail -30 /var/log/boottest-install.log; exit 1; }
for pkg in libisomount1 libisomount-dev isoshare isomount-platform-standin; do
  [ "$(dpkg-query -f '${db:Status-Status}' -W "$pkg")" = installed ] || { echo "boottest: $pkg is not installed"; exit 1; }
done
# The package enabled the restore unit without asking a running systemd.
[ -L /etc/systemd/system/multi-user.target.wants/isomount-restore.service ] ||
  { echo "boottest: isomount-restore.service is not enabled by the install"; exit 1; }

# The control run (BOOT_CONTROL=no-drop-in) shows that the host's check sees a unit fail at
# shutdown when the shares' mount drop-in is missing.
if [ -e "$p/no-drop-in" ]; then
  rm /usr/lib/systemd/system/mnt-isoMount-.mount.d/isomount-share.conf
  echo "boottest: control run: the shares' mount drop-in removed"
fi
mkdir -p /mnt/HD/HD_a2 /mnt/isoMount
echo 'LABEL=HD_a2 /mnt/HD/HD_a2 ext4 defaults 0 2' >>/etc/fstab
printf 'Volume_1 = HD_a2\n' >/etc/shared_name
mkdir -p /etc/isomount
cat >/etc/isomount/config.xml <<'XML'
<?xml version="1.0"?>
<system_mgr><samba><smb_conf>/etc/samba/smb.conf</smb_conf></samba></system_mgr>
XML
sed -i 's|^\[global\]$|[global]\n   include = /run/isomount/smb/isoshares.conf|' /etc/samba/smb.conf
grep -q '^   include = /run/isomount/smb/isoshares.conf$' /etc/samba/smb.conf
# No NetBIOS on a guest without a network card.
systemctl disable nmbd.service >/dev/null 2>&1 || true
useradd -m alice
pw=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
printf '%s\n%s\n' "$pw" "$pw" | smbpasswd -s -a alice >/dev/null
(umask 077; printf 'username = alice\npassword = %s\n' "$pw" >/root/alice.auth)

mkdir -p /usr/local/lib/boottest /var/lib/boottest
cp "$p/phase.sh" /usr/local/lib/boottest/phase.sh
chmod 755 /usr/local/lib/boottest/phase.sh
cp "$p/boottest.service" /etc/systemd/system/boottest.service
systemctl enable boottest.service >/dev/null 2>&1
echo 1 >/var/lib/boottest/phase
echo "boottest: installed $(ls "$p"/debs | tr '\n' ' ')"
