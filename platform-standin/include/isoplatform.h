/*
 * isoplatform.h - the device platform's hidden-data library and configuration database, as far
 * as libisomount calls them. On the device the vendor's library of this interface is loaded; on
 * a development machine libisoplatform.so (the stand-in in this directory) answers the same calls.
 */
#ifndef ISOPLATFORM_H
#define ISOPLATFORM_H

#if defined(__GNUC__)
#define ISOPLATFORM_API __attribute__((visibility("default")))
#else
#define ISOPLATFORM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Full path of the file `file_name` in the hidden data location of the volume `volume_path`
 * ("/mnt/HD/HD_a2"), newly allocated (caller frees); NULL when the file does not exist there. */
ISOPLATFORM_API char *getDataLocationByVolume(const char *file_name, const char *volume_path);

/* The volume's hidden data directories, separated by ",", newly allocated (caller frees);
 * NULL when the volume has none. */
ISOPLATFORM_API char *getHiddenPathByVolume(const char *volume_path);

/* Stores the content of the file `file_path` in the hidden data location of the volume mounted at
 * `volume_mount_point`, under the file's base name; complete (and atomic) when it returns.
 * 0 on success, -1 on failure. */
ISOPLATFORM_API int saveDataToHiddenByVolume(const char *file_path, const char *volume_mount_point);

/* Applies the rename of a user account, named by the two strings, to the data kept for the volume.
 * 0 on success, -1 on failure. */
ISOPLATFORM_API int checkDataToHiddenByVolume(const char *user_a, const char *user_b,
                                              const char *volume_mount_point, int ads_enable);

/* Integer value at `key_path` (an element path from the root, e.g. "/system_mgr/samba/ads_enable")
 * in the configuration database; 0 when the database or the key is missing. */
ISOPLATFORM_API int xml_get_int(const char *key_path);

#ifdef __cplusplus
}
#endif

#endif /* ISOPLATFORM_H */
