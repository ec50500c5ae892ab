// Every fixed system path the library reads, writes or removes. There is deliberately no
// environment or runtime override: the library runs inside root daemons, and their environment
// must not be able to redirect what it writes or deletes. Tests see these paths through a private
// mount namespace instead.
#pragma once

namespace isomount::paths {

inline constexpr const char *kSharedName = "/etc/shared_name";
inline constexpr const char *kMtab = "/etc/mtab";
inline constexpr const char *kProcMounts = "/proc/mounts";
inline constexpr const char *kProcSelfMountinfo = "/proc/self/mountinfo";
inline constexpr const char *kSysBlock = "/sys/block/";
inline constexpr const char *kProcScsi = "/proc/scsi/scsi";
inline constexpr const char *kProcMdstat = "/proc/mdstat";
// Temporary files live in a directory made for each use (mkdtemp, mode 0700), never at a fixed
// name that another user of /tmp could occupy first. The private temporary directories are "/tmp/.isomount.<pid>.XXXXXX": the pid tells whose a
// directory is, so that one left by a process that was killed can be told from one in use.
inline constexpr const char *kTmpDir = "/tmp";
inline constexpr const char *kTmpDirPrefix = ".isomount.";
// The base names of the temporary files in such a directory: the store files a configuration
// under its temporary file's base name.
inline constexpr const char *kMtabName = "mtab";
inline constexpr const char *kIsoMountDir = "/mnt/isoMount/";
inline constexpr const char *kPasswd = "/etc/passwd";

// The operation lock: a directory that only root can write (a local user must neither hold the
// lock nor plant a link in its place), and the lock file in it.
inline constexpr const char *kLockDir = "/run/isomount";
inline constexpr const char *kLockName = "operation.lock";
// Where an image is mounted first, out of every user's reach (inside the root-only lock
// directory), until its loop device is verified; then the mount is moved to the share's directory.
inline constexpr const char *kStagingDir = "/run/isomount/staging";
inline constexpr const char *kStagingTemplate = "/run/isomount/staging/mount.XXXXXX";
// The lock of the SMB publisher (cifsconf) in the same directory: publications take turns, so the
// last one to finish has rendered the newest records.
inline constexpr const char *kPublishLockName = "smb-publish.lock";
// What cifsconf tells the SMB service to serve: an include of smb.conf that is runtime state in a
// root-only directory of its own, rebuilt at every boot by the restore's publication: no section is
// kept in /etc, so a read-only or full /etc cannot keep one served that the records do not grant.
// The status reads it back.
inline constexpr const char *kPublishDir = "/run/isomount/smb";
inline constexpr const char *kPublishedInclude = "/run/isomount/smb/isoshares.conf";

// Base names in a volume's hidden data location.
inline constexpr const char *kMergeXmlName = ".iso_mount_merge.xml";
inline constexpr const char *kLocalXmlName = ".iso_mount.xml";
inline constexpr const char *kAdsXmlName = ".iso_mount_ads.xml";

inline constexpr const char *kAdsEnableKey = "/system_mgr/samba/ads_enable";
// The time limit in seconds of every command the library runs (0 or missing: the default).
inline constexpr const char *kCommandTimeLimitKey = "/system_mgr/isomount/command_time_limit";

}  // namespace isomount::paths
