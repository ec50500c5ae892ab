// The configuration store's functions of the public header: their arguments checked, then the
// store's own functions (store/store.hpp, store/config_file.hpp, store/share_views.hpp). Its
// variables (volumePoint, ISO_MOUNT_XML_PATH) live with the other exported ones in
// common/switches.cpp.
#include <cstdio>

#include "isomount.h"
#include "platform/platform.hpp"
#include "registry/registry.hpp"
#include "store/config_file.hpp"
#include "store/share_views.hpp"
#include "store/store.hpp"

using namespace isomount;

extern "C" {

ISOMOUNT_API int isVolumeExist(int n, char *volume_path) {
    // This message is printed whatever isoMount_dbg_flag holds, since it goes through puts
    // directly and not through dbg_line.
    if (volume_path == nullptr) {
        std::puts("isVolumeExist path is NULL ");
        return -1;
    }
    return store::volume_exists(n, volume_path);
}

ISOMOUNT_API int isoMount_volume_away(int n) { return store::volume_away(n); }

ISOMOUNT_API int isoMount_volume_info(int n, isoMountVolumeInfo *info) { return store::volume_info(n, info); }

ISOMOUNT_API isoMountList *isoMount__getInfo(void) { return load_list(); }

ISOMOUNT_API void isoMount__readXml(isoMountList *list, const char *xml_path, const char *volume_path) {
    if (list == nullptr) return;
    RecordList into(list);
    read_config_file(&into, xml_path, volume_path);
}

ISOMOUNT_API void removeConfigFileinHidden(void) { store::remove_config_files(); }

ISOMOUNT_API char *isoMount_unreadable_config(int n) { return store::unreadable_config_of(n); }

ISOMOUNT_API int merge_ads_local_iso_xml(void) { return store::merge_old_files(); }

// "cifsconf" is a service of the platform; the store only names it here.
ISOMOUNT_API int run_cifsconf(void) { return platform::notify_smb(); }

// A null list gives -1, not the 0 that the share list's functions return for one.
ISOMOUNT_API int isoMount_usagestat(isoMountList *list) {
    if (list == nullptr) return -1;
    return store::report_share_usage(list);
}

ISOMOUNT_API char *itoa(int value) { return number_text(value); }

// out has no size beside it, so the caller must bring a buffer large enough for the value.
ISOMOUNT_API char *get_xml_value(struct _xmlNode *node, const char *name, char *out) {
    if (node == nullptr || name == nullptr || out == nullptr) return nullptr;
    return xml_value(node, name, out);
}

// Only the document: libxml2's global state is the host program's too.
ISOMOUNT_API void free_xml_memory(struct _xmlDoc *doc) { free_document(doc); }

// Works on the caller's own buffer and passes no capacity, so room for any growth of the text is
// the caller's to provide.
ISOMOUNT_API void convert_xml_special_char(char *text) {
    if (text != nullptr) escape_ampersands(text);
}

ISOMOUNT_API void recover_special_char(char *text) {
    if (text != nullptr) unescape_ampersands(text);
}

// The handle returned here is what next, find and count work on, and isoMount_shares_close ends
// its use.
ISOMOUNT_API isoMountShares *isoMount_shares_open(void) { return shares_open(); }

// A null handle yields null, so a loop that runs until null ends at once when there is no handle.
ISOMOUNT_API const isoMountShareView *isoMount_shares_next(isoMountShares *shares) {
    return shares != nullptr ? shares_next(shares) : nullptr;
}

ISOMOUNT_API const isoMountShareView *isoMount_shares_find(isoMountShares *shares, const char *name) {
    if (shares == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    return shares_find(shares, name);
}

// A null handle and a handle without shares both give 0; a caller that must tell them apart has to
// test the pointer.
ISOMOUNT_API size_t isoMount_shares_count(const isoMountShares *shares) {
    return shares != nullptr ? shares_count(shares) : 0;
}

ISOMOUNT_API void isoMount_shares_close(isoMountShares *shares) { shares_close(shares); }

}  // extern "C"
