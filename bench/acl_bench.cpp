// Cost of the access-list work at load time and on add/modify, against the cost of parsing the
// shares' configuration, which every load pays anyway.
//
//   BM_ParseConfig/S            libxml2 parse of a configuration document of S shares, every
//                               value taken out as the reader does (the floor)
//   BM_CheckUserGroup/S/U/G     check_user_group over S shares, U users, G groups
//   BM_RebuildInputData/U/fit   rebuld_input_data with U users; fit=1: the read list names a
//                               group holding all but 299 users (the deny list fits),
//                               fit=0: ten users (the deny list does not fit: refused)
//
// Shares have ten read-list entries (six users, four groups; every tenth share also names a group
// that no longer exists), and an invalid-users list of two entries, or the deny-all marker on
// every tenth share. The group allaccount holds every user, as on the device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "common/text.hpp"
#include "isomount.h"
#include "sandbox.hpp"

namespace {

// Five digits cover the largest index used here, 19999, so user names are six characters long and
// list lengths don't shift with the number: 42 gives "u00042".
std::string user_name(long i) {
    char b[32];
    std::snprintf(b, sizeof b, "u%05ld", i);
    return b;
}
std::string group_name(long i) {
    char b[32];
    std::snprintf(b, sizeof b, "g%04ld", i);
    return b;
}

// Writes the user and group databases unless they already hold these sizes.
void use_database(long users, long groups, bool staff_group = false) {
    // Remembers what was last written, so repeated calls with the same sizes skip the rewrite.
    // This holds only while nothing else in the process replaces the databases. The staff flag is
    // part of the key: without it, a run with equal sizes but no staff group would leave
    // BM_RebuildInputData without the group its read list names.
    static long cur_users = -1, cur_groups = -1;
    static bool cur_staff = false;
    if (users == cur_users && groups == cur_groups && staff_group == cur_staff) return;
    std::vector<sandbox::User> u{{"root", 0, 0}, {"nobody", 65534, 65534}};
    std::vector<std::string> all;
    for (long i = 0; i < users; ++i) {
        u.push_back({user_name(i), static_cast<unsigned>(1000 + i)});
        all.push_back(user_name(i));
    }
    std::vector<sandbox::Group> g;
    for (long j = 0; j < groups; ++j) {
        std::vector<std::string> members;
        // Group j takes ten consecutive users, wrapping at the end. With 10000 users and 1000
        // groups each user is in exactly one numbered group; with 100 users and 1000 groups each
        // is in a hundred.
        for (long k = 0; k < 10; ++k) members.push_back(user_name((j * 10 + k) % users));
        g.push_back({group_name(j), static_cast<unsigned>(2000 + j), members});
    }
    g.push_back({"allaccount", 1000, all});
    // Leaves out the last 300 users, so a caller that asks for staff must have at least 300. With
    // 10000 users, staff runs from u00000 to u09699.
    if (staff_group) g.push_back({"staff", 50, std::vector<std::string>(all.begin(), all.end() - 300)});
    sandbox::set_users(u);
    sandbox::set_groups(g);
    cur_users = users;
    cur_groups = groups;
    cur_staff = staff_group;
}

// Average microseconds per share in one round: 2 s over 10 rounds of 1000 shares gives 200. Zero
// rounds give 0 instead of a division by zero.
double us_per_share(double seconds, benchmark::IterationCount iterations, long shares) {
    return iterations > 0 ? seconds * 1e6 / static_cast<double>(iterations) / static_cast<double>(shares) : 0;
}

// The texts of one share, kept apart from its isoMountNode so that a benchmark can put the
// original lists back before each round.
struct ShareText {
    std::string name, read, invalid;
};

// Results depend only on the arguments, so runs of equal size get equal lists. Entries have the
// form #user# or #@group#, joined by commas.
std::vector<ShareText> make_shares(long shares, long users, long groups) {
    std::vector<ShareText> out;
    for (long i = 0; i < shares; ++i) {
        ShareText s;
        s.name = "share" + std::to_string(i);
        // Steps of 13 keep the six users distinct as long as there are more than 65: share 1 names
        // u00007, u00020, u00033, u00046, u00059 and u00072.
        for (long k = 0; k < 6; ++k) s.read += (k ? ",#" : "#") + user_name((i * 7 + k * 13) % users) + "#";
        for (long k = 0; k < 4; ++k) {
            // Shares 5, 15, 25 and so on name "retired" as their fourth group, which use_database
            // never creates. Share 5 therefore lists g0015, g0032, g0049 and retired.
            bool retired = k == 3 && i % 10 == 5;
            s.read += ",#@" + (retired ? std::string("retired") : group_name((i * 3 + k * 17) % groups)) + "#";
        }
        // Shares 0, 10, 20 get the deny-all marker, so none of them is also a share with the
        // retired group. Share 1 gets "#u00016#,#@g0006#".
        s.invalid = i % 10 == 0 ? "#nobody#,#@allaccount#"
                                : "#" + user_name((i * 11 + 5) % users) + "#,#@" + group_name((i * 5 + 1) % groups) + "#";
        out.push_back(std::move(s));
    }
    return out;
}

void fill(isoMountNode &n, const ShareText &s) {
    std::memset(&n, 0, sizeof n);
    isomount::copy_text(n.name, s.name.c_str());
    isomount::copy_text(n.comment, "benchmark share");
    isomount::copy_text(n.path, ("/mnt/HD/HD_a2/iso/" + s.name + ".iso").c_str());
    isomount::copy_text(n.mount_path, ("/mnt/isoMount/" + s.name).c_str());
    isomount::copy_text(n.read_list, s.read.c_str());
    isomount::copy_text(n.invalid_users, s.invalid.c_str());
    isomount::copy_text(n.available, "yes");
}

void BM_CheckUserGroup(benchmark::State &state) {
    const long shares = state.range(0), users = state.range(1), groups = state.range(2);
    use_database(users, groups);
    const auto texts = make_shares(shares, users, groups);
    auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
    static isoMountNode scratch;
    for (const auto &t : texts) {
        fill(scratch, t);
        Insert_isoMountNode(list, &scratch);
    }
    long dropped = 0;
    double seconds = 0;
    for (auto _ : state) {
        // Fresh lists for every round, as every load reads them anew; not timed.
        int i = 0;
        // Nodes and texts are paired by position, so the list must not hold more nodes than there
        // are texts.
        for (isoMountNode *n = list->head; n != nullptr; n = n->next, ++i) {
            isomount::copy_text(n->read_list, texts[i].read.c_str());
            isomount::copy_text(n->invalid_users, texts[i].invalid.c_str());
        }
        // Cleared so that the value read after the call belongs to this round alone.
        list->changed = 0;
        auto t0 = std::chrono::steady_clock::now();
        check_user_group(list);
        auto t1 = std::chrono::steady_clock::now();
        double s = std::chrono::duration<double>(t1 - t0).count();
        // Reports only the span around check_user_group, which leaves out restoring the lists; the
        // registration needs UseManualTime for this to count.
        state.SetIterationTime(s);
        seconds += s;
        dropped = list->changed;
    }
    state.counters["us_per_share"] = us_per_share(seconds, state.iterations(), shares);
    state.counters["changed"] = static_cast<double>(dropped);
    Free_isoMountList(list);
}

// Text goes in unescaped, which works because the generated names and paths hold no XML special
// characters. The first six children of an item must stay in the order of the fields array in
// BM_ParseConfig, which matches them by position.
std::string config_document(const std::vector<ShareText> &texts) {
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <iso_mount>\n    <count>" +
                    std::to_string(texts.size()) + "</count>\n";
    for (const auto &t : texts) {
        d += "    <item>\n      <name>" + t.name + "</name>\n      <comment>benchmark share</comment>\n"
             "      <path>/mnt/HD/HD_a2/iso/" + t.name + ".iso</path>\n      <mount_path>/mnt/isoMount/" + t.name +
             "</mount_path>\n      <read_list>" + t.read + "</read_list>\n      <invalid_users>" + t.invalid +
             "</invalid_users>\n      <media_flag>0</media_flag>\n      <remote_access>1</remote_access>\n"
             "      <share_access_locked>0</share_access_locked>\n      <target_path>0</target_path>\n"
             "      <available>yes</available>\n    </item>\n";
    }
    return d + "  </iso_mount>\n</config>\n";
}

void BM_ParseConfig(benchmark::State &state) {
    const long shares = state.range(0);
    const std::string doc = config_document(make_shares(shares, 10000, 1000));
    static isoMountNode rec;
    static char value[ISOMOUNT_XML_VALUE_SIZE];
    long items = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Dropping blank nodes matters beyond speed: the walk below takes the root's first child
        // as iso_mount and the second child of that as the first item, and indentation kept as
        // text nodes would shift both.
        xmlDoc *d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                  XML_PARSE_NOBLANKS | XML_PARSE_NODICT);
        items = 0;
        xmlNode *section = xmlDocGetRootElement(d)->children;
        for (xmlNode *item = section->children->next; item != nullptr; item = item->next, ++items) {
            std::memset(&rec, 0, sizeof rec);
            char *fields[] = {rec.name, rec.comment, rec.path, rec.mount_path, rec.read_list, rec.invalid_users};
            // The pointers in fields no longer carry their array sizes, so the sizes are listed
            // separately, in the same order.
            std::size_t sizes[] = {sizeof rec.name, sizeof rec.comment, sizeof rec.path,
                                   sizeof rec.mount_path, sizeof rec.read_list, sizeof rec.invalid_users};
            int k = 0;
            // Content is extracted for all eleven children, but only the first six reach the
            // record; the other five still cost their extraction and copy.
            for (xmlNode *c = item->children; c != nullptr; c = c->next, ++k) {
                xmlChar *content = xmlNodeGetContent(c);
                isomount::copy_text(value, reinterpret_cast<const char *>(content));
                xmlFree(content);
                if (k < 6) isomount::copy_text(fields[k], sizes[k], value);
            }
            benchmark::DoNotOptimize(rec);
        }
        xmlFreeDoc(d);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Compares the item count of the last round, since items restarts at zero in each one.
    if (items != shares) state.SkipWithError("the document did not parse as written");
    state.counters["us_per_share"] = us_per_share(seconds, state.iterations(), shares);
}

void BM_RebuildInputData(benchmark::State &state) {
    const long users = state.range(0);
    const bool fits = state.range(1) != 0;
    use_database(users, 1000, true);
    static isoMountNode node;
    std::memset(&node, 0, sizeof node);
    // With 10000 users, the fitting list allows staff plus u09700, leaving u09701 to u09999, 299
    // users, to deny. The other list is that of share 0: six users and four groups of ten, 45
    // distinct users because u00000 is also in g0000, which leaves 9955.
    const std::string read = fits ? "#@staff#,#" + user_name(users - 300) + "#" : make_shares(1, users, 1000)[0].read;
    int result = 0;
    for (auto _ : state) {
        // Both lists are written anew because the call works on the node in place, and the result
        // is read back from invalid_users. These two copies are inside the measured time.
        isomount::copy_text(node.read_list, read.c_str());
        isomount::copy_text(node.invalid_users, "#nobody#,#@allaccount#");
        result = rebuld_input_data(&node);
    }
    if (result != (fits ? 1 : -1)) state.SkipWithError("unexpected result of rebuld_input_data");
    state.counters["deny_list_bytes"] = static_cast<double>(std::strlen(node.invalid_users));
}

}  // namespace

BENCHMARK(BM_ParseConfig)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
// Apart from the first row, the sizes vary one dimension at a time around 1000 shares, 10000 users
// and 1000 groups, so growth in the time can be put down to that dimension.
BENCHMARK(BM_CheckUserGroup)
    ->ArgNames({"shares", "users", "groups"})
    ->Args({1000, 100, 100})
    ->Args({1000, 100, 1000})
    ->Args({1000, 10000, 100})
    ->Args({1000, 10000, 1000})
    ->Args({250, 10000, 1000})
    ->Args({500, 10000, 1000})
    ->Args({2000, 10000, 1000})
    ->Args({1000, 20000, 1000})
    ->Args({1000, 10000, 2000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildInputData)->ArgNames({"users", "fit"})->Args({10000, 1})->Args({10000, 0})->Args({20000, 1})->Unit(benchmark::kMillisecond);
