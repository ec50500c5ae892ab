// Arbitrary bytes as a share configuration file, through the reader's own code: the reader that
// isoMount__readXml runs (the plain form without libxml2, any other document as a tree) must give
// exactly the records of the tree reader over libxml2's parse, in both insert modes, and the
// plain-form reader, whenever it takes the bytes, the outline of that document
// (plain_outline.hpp).
// Every share it inserts must be a sound record: every text field terminated inside its field,
// a non-empty name, no name twice in the list, in both insert modes. And a list read from a file
// must come back the same after the writer has written it and the reader read it again, as long
// as none of its texts is one that the format cannot carry back (not XML text, or an "&amp;" that
// the reader's unescaping turns into "&"); the stream writer's bytes must be those that libxml2
// saves for the same document built as a tree (tree_writer.hpp).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "isomount.h"
#include "plain_outline.hpp"
#include "registry/registry.hpp"
#include "store/config_file.hpp"
#include "store/plain_config.hpp"
#include "tree_writer.hpp"

namespace {

constexpr const char *kVolume = "/mnt/HD/HD_a2";

void drop_message(void *, const char *, ...) {}

[[noreturn]] void fail(const char *what, const isoMountNode *rec) {
    std::fprintf(stderr, "read_xml_fuzz: %s (record %.40s)\n", what, rec ? rec->name : "-");
    std::abort();
}

template <std::size_t N>
bool terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

void check_records(const isoMountList *list) {
    std::set<std::string> names;
    int n = 0;
    const isoMountNode *last = nullptr;
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next) {
        if (++n > list->count) fail("more records than count", r);
        if (!terminated(r->name) || !terminated(r->comment) || !terminated(r->path) || !terminated(r->mount_path) ||
            !terminated(r->read_list) || !terminated(r->invalid_users) || !terminated(r->available)) {
            fail("unterminated field", nullptr);
        }
        if (r->name[0] == '\0') fail("empty name", r);
        if (!names.insert(r->name).second) fail("duplicate name", r);
        if ((r->remote_access | r->share_access_locked | r->target_path) & ~1) fail("switch not 0 or 1", r);
        last = r;
    }
    if (n != list->count) fail("count differs from the records", nullptr);
    if (n > 0 && list->tail != last) fail("tail is not the last record", nullptr);
}

bool carries_back(const char *text, std::size_t size) {
    return isomount::is_xml_text(text, strnlen(text, size));
}

// True when writing and reading the record must give it back unchanged.
bool stable(const isoMountNode &r) {
    for (const char *t : {r.name, r.comment, r.path, r.mount_path}) {
        if (std::strstr(t, "&amp;") != nullptr) return false;
    }
    return carries_back(r.name, sizeof r.name) && carries_back(r.comment, sizeof r.comment) &&
           carries_back(r.path, sizeof r.path) && carries_back(r.mount_path, sizeof r.mount_path) &&
           carries_back(r.read_list, sizeof r.read_list) && carries_back(r.invalid_users, sizeof r.invalid_users) &&
           carries_back(r.available, sizeof r.available);
}

bool written(const isoMountNode &r) {
    return std::strstr(r.name, "USBDisk") == nullptr && std::strcmp(r.name, "P2P") != 0;
}

// `a` as read first, `b` after the round trip. An unknown availability word leaves a new record's
// word empty, and an empty word reads back as "yes".
bool same(const isoMountNode &a, const isoMountNode &b) {
    const char *available = a.available[0] == '\0' ? "yes" : a.available;
    return std::strcmp(a.name, b.name) == 0 && std::strcmp(a.comment, b.comment) == 0 &&
           std::strcmp(a.path, b.path) == 0 && std::strcmp(a.mount_path, b.mount_path) == 0 &&
           std::strcmp(a.read_list, b.read_list) == 0 && std::strcmp(a.invalid_users, b.invalid_users) == 0 &&
           a.media_flag == b.media_flag && a.remote_access == b.remote_access &&
           a.share_access_locked == b.share_access_locked && a.target_path == b.target_path &&
           std::strcmp(available, b.available) == 0;
}

isoMountList *new_list() { return static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList))); }

// A parsed document's shares appended to a caller's list, as the exported load does.
void read_document_into(isoMountList *list, xmlDoc *doc) {
    isomount::RecordList into(list);
    isomount::read_config_document(&into, doc, kVolume);
}

void check_round_trip(isoMountList *list) {
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next) {
        if (!stable(*r)) return;
    }
    xmlDoc *out = xmloracle::build_config_document(list, 0);
    if (out == nullptr) return;  // no memory
    xmlChar *bytes = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(out, &bytes, &size, "UTF-8", 1);
    free_xml_memory(out);
    if (bytes == nullptr) return;
    xmlDoc *again = xmlReadMemory(reinterpret_cast<const char *>(bytes), size, "again.xml", nullptr,
                                  isomount::kConfigParseOptions);
    std::string streamed;
    if (isomount::write_config_document(list, 0, streamed) &&
        streamed != std::string(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(size))) {
        fail("the stream writer's bytes differ from libxml2's", nullptr);
    }
    xmlFree(bytes);
    if (again == nullptr) fail("the written file does not parse", nullptr);
    isoMountList *back = new_list();
    read_document_into(back, again);
    free_xml_memory(again);
    const isoMountNode *b = back->head;
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next) {
        if (!written(*r)) continue;
        if (b == nullptr) fail("share lost in the round trip", r);
        if (!same(*r, *b)) fail("share changed in the round trip", r);
        b = b->next;
    }
    if (b != nullptr) fail("share gained in the round trip", b);
    Free_isoMountList(back);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Parse errors and the merge-mode lines are expected all the time; keep the output readable.
    xmlSetGenericErrorFunc(nullptr, drop_message);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

namespace {

// Every field of every record in list order, and the count.
std::string dump(const isoMountList *list) {
    std::string out;
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next) {
        for (const char *t : {r->name, r->comment, r->path, r->mount_path, r->read_list, r->invalid_users, r->available}) {
            out += t;
            out += '|';
        }
        for (int v : {r->media_flag, r->remote_access, r->share_access_locked, r->target_path}) out += std::to_string(v) + "|";
        out += '\n';
    }
    return out + std::to_string(list->count);
}

// The reader must give exactly the tree reader's records, also for a document that does not parse
// (none), starting from a list that already holds a share a document may repeat.
void check_reader(const std::uint8_t *data, std::size_t size, xmlDoc *doc) {
    auto seeded = [] {
        isoMountList *list = new_list();
        isoMountNode *rec = static_cast<isoMountNode *>(std::calloc(1, sizeof(isoMountNode)));
        std::snprintf(rec->name, sizeof rec->name, "disc");
        Insert_isoMountNode(list, rec);
        std::free(rec);
        return list;
    };
    for (int merge : {0, 1}) {
        isoMerge_flag = merge;
        isoMountList *tree = seeded();
        isoMountList *read = seeded();
        if (doc != nullptr) read_document_into(tree, doc);
        {
            isomount::RecordList into(read);
            isomount::read_config_bytes(&into, reinterpret_cast<const char *>(data), size, "fuzz.xml", kVolume);
        }
        check_records(read);
        if (dump(tree) != dump(read)) fail("the reader's records differ from the tree reader's", nullptr);
        Free_isoMountList(tree);
        Free_isoMountList(read);
    }
    isoMerge_flag = 0;
}

void check_plain_reader(const std::uint8_t *data, std::size_t size, const xmlDoc *doc) {
    isomount::PlainDocument plain;
    if (!isomount::parse_plain_config(reinterpret_cast<const char *>(data), size, &plain)) return;
    const std::string diff = plainfx::outline_difference(doc, plain);
    if (!diff.empty()) {
        std::fprintf(stderr, "read_xml_fuzz: %s\n", diff.c_str());
        fail("the plain-form reader differs from libxml2's tree", nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    xmlDoc *doc = xmlReadMemory(reinterpret_cast<const char *>(data), static_cast<int>(size), "fuzz.xml", nullptr,
                                isomount::kConfigParseOptions);
    check_reader(data, size, doc);
    check_plain_reader(data, size, doc);
    if (doc == nullptr) return 0;
    for (int merge : {0, 1}) {
        isoMerge_flag = merge;
        isoMountList *list = new_list();
        if (list == nullptr) break;
        read_document_into(list, doc);
        check_records(list);
        if (merge == 0) check_round_trip(list);
        Free_isoMountList(list);
    }
    isoMerge_flag = 0;
    free_xml_memory(doc);
    return 0;
}
