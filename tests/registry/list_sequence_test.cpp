// The exported list calls over one list, as a long random sequence in both insert modes: every
// result, every printed line and the list after every call are compared with a trace recorded from
// the list before its functions became adapters over the share collection. A change of the insert
// rule, the flag rule, the cut of a text or the numbering shows as the first line that differs.
// (The list itself is written every 25 calls and at the end, to keep the traces small.)
//
// ISOMOUNT_RECORD_TRACE=<dir> writes the traces instead of comparing them (only to record a
// behaviour that is meant to change).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "isomount.h"
#include "sandbox.hpp"

namespace {

// Portable draws: the raw output of mt19937 is fixed by the standard, a distribution's is not.
struct Draw {
    std::mt19937 gen;
    explicit Draw(std::uint32_t seed) : gen(seed) {}
    unsigned below(unsigned n) { return static_cast<unsigned>(gen() % n); }
};

// Names that collide often: a few bases, their numbered forms, empty, and long ones whose
// numbering must cut the stem (one ending in a multi-byte character).
std::string draw_name(Draw &d) {
    static const char *const kBases[] = {"disc", "Disc", "disc_2", "disc_3", "a b", "", "x", "x_2"};
    switch (d.below(6)) {
    case 0: return std::string(510, 'L');
    case 1: return std::string(508, 'M') + "\xc3\xa9";
    default: return kBases[d.below(sizeof kBases / sizeof *kBases)];
    }
}

void fill(isoMountNode &rec, Draw &d) {
    std::memset(&rec, 0, sizeof rec);
    const std::string name = draw_name(d);
    std::memcpy(rec.name, name.data(), name.size());
    if (d.below(8) == 0) std::memset(rec.name, 'N', sizeof rec.name);  // no terminator
    std::snprintf(rec.comment, sizeof rec.comment, "c%u", d.below(100));
    std::snprintf(rec.path, sizeof rec.path, "/mnt/HD/HD_a2/i%u.iso", d.below(100));
    std::snprintf(rec.mount_path, sizeof rec.mount_path, "/mnt/isoMount/m%u", d.below(100));
    if (d.below(4) == 0) std::snprintf(rec.read_list, sizeof rec.read_list, "u%u,", d.below(10));
    switch (d.below(4)) {
    case 0: break;
    case 1: std::snprintf(rec.invalid_users, sizeof rec.invalid_users, "v%u,", d.below(10)); break;
    case 2: std::memset(rec.invalid_users, 'I', sizeof rec.invalid_users - 1); break;
    default: std::memset(rec.comment, 'C', sizeof rec.comment); break;  // fills its field
    }
    rec.media_flag = static_cast<std::int32_t>(d.below(5)) - 1;
    rec.remote_access = static_cast<std::int32_t>(d.below(3)) * 7;
    rec.share_access_locked = static_cast<std::int32_t>(d.below(2));
    rec.target_path = -static_cast<std::int32_t>(d.below(2));
    static const char *const kWords[] = {"", "yes", "no", "maybe", "YES"};
    const unsigned w = d.below(6);
    if (w < 5) {
        std::snprintf(rec.available, sizeof rec.available, "%s", kWords[w]);
    } else {
        std::memset(rec.available, 'y', sizeof rec.available);
    }
}

// A text field up to its terminator (or its end), escaped so that every byte shows.
void put_text(std::ostream &out, const char *field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n] != '\0') ++n;
    // Long runs of one byte are written as a count, so the trace stays readable.
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && field[j] == field[i]) ++j;
        const auto c = static_cast<unsigned char>(field[i]);
        char one[8];
        std::snprintf(one, sizeof one, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
        if (j - i > 3) {
            out << one << "{" << (j - i) << "}";
        } else {
            for (std::size_t k = i; k < j; ++k) out << one;
        }
        i = j;
    }
    out << (n == size ? "|unterminated" : "") << ";";
}

void put_list(std::ostream &out, const isoMountList *list) {
    out << "list count=" << list->count << " changed=" << list->changed << "\n";
    int seen = 0;
    for (const isoMountNode *r = list->head; r != nullptr; r = r->next, ++seen) {
        out << "  ";
        put_text(out, r->name, sizeof r->name);
        put_text(out, r->comment, sizeof r->comment);
        put_text(out, r->path, sizeof r->path);
        put_text(out, r->mount_path, sizeof r->mount_path);
        put_text(out, r->read_list, sizeof r->read_list);
        put_text(out, r->invalid_users, sizeof r->invalid_users);
        out << r->media_flag << ";" << r->remote_access << ";" << r->share_access_locked << ";" << r->target_path
            << ";";
        put_text(out, r->available, sizeof r->available);
        out << (r == list->tail ? " tail" : "") << "\n";
    }
    out << "  reached=" << seen << "\n";
}

std::string trace_of(int merge, std::uint32_t seed, int steps) {
    std::ostringstream out;
    isoMerge_flag = merge;
    auto *list = static_cast<isoMountList *>(std::calloc(1, sizeof(isoMountList)));
    Draw d(seed);
    isoMountNode rec;
    for (int step = 0; step < steps; ++step) {
        sandbox::StdoutCapture cap;
        const unsigned op = d.below(10);
        out << "#" << step << " ";
        int result = 0;
        if (op < 4) {
            fill(rec, d);
            result = Insert_isoMountNode(list, &rec);
            // Merge mode numbers the caller's own record.
            out << "insert ";
            put_text(out, rec.name, sizeof rec.name);
        } else if (op < 6) {
            const std::string from = draw_name(d);
            const std::string to = draw_name(d);
            result = Rename_isoMountNode(list, from.c_str(), to.c_str());
            out << "rename " << from.size() << ":" << from.substr(0, 8) << " " << to.size() << ":" << to.substr(0, 8);
        } else if (op < 8) {
            fill(rec, d);
            result = Modify_isoMountNode(list, &rec);
            out << "modify";
        } else if (op < 9) {
            const std::string name = draw_name(d);
            Remove_nodeByName(list, name.c_str());
            out << "remove " << name.size() << ":" << name.substr(0, 8);
        } else {
            fill(rec, d);
            const std::string base = draw_name(d);
            result = inc_iso_name(base.c_str(), &rec, list);
            out << "number " << base.size() << ":" << base.substr(0, 8) << " -> ";
            put_text(out, rec.name, sizeof rec.name);
        }
        std::fflush(stdout);
        const std::string printed = cap.finish();
        out << " = " << result << "\n";
        std::istringstream lines(printed);
        for (std::string line; std::getline(lines, line);) {
            out << "  out ";
            put_text(out, line.c_str(), line.size() + 1);
            out << "\n";
        }
        // The whole list now and then and at the end: a wrong record stays until it is shown.
        if (step % 25 == 24 || step + 1 == steps) put_list(out, list);
    }
    Free_isoMountList(list);
    isoMerge_flag = 0;
    return out.str();
}

class ListSequenceTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { sandbox::reset(); }
};

TEST_P(ListSequenceTest, GivesTheRecordedListAfterEveryCall) {
    const int merge = GetParam();
    const std::string name = merge != 0 ? "list_sequence_merge.txt" : "list_sequence_refuse.txt";
    const std::string trace = trace_of(merge, merge != 0 ? 31u : 17u, 400);
    if (const char *dir = std::getenv("ISOMOUNT_RECORD_TRACE")) {
        std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << trace;
        GTEST_SKIP() << "recorded " << name;
    }
    std::ifstream in(std::string(ISOMOUNT_SOURCE_DIR) + "/tests/registry/data/" + name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::ostringstream expected;
    expected << in.rdbuf();
    // The first differing line, not a dump of two long texts.
    std::istringstream a(expected.str()), b(trace);
    std::string la, lb;
    int line = 0;
    while (true) {
        const bool ga = static_cast<bool>(std::getline(a, la));
        const bool gb = static_cast<bool>(std::getline(b, lb));
        ++line;
        if (!ga && !gb) break;
        ASSERT_TRUE(ga && gb && la == lb) << name << " line " << line << "\nrecorded: " << la << "\nnow:      " << lb;
    }
}

INSTANTIATE_TEST_SUITE_P(BothInsertModes, ListSequenceTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) { return p.param != 0 ? "merge" : "refuse"; });

}  // namespace
