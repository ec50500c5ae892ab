// Escaping, command running, line-piece reading and line-end stripping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "isomount.h"
#include "mount/mount.hpp"
#include "sandbox.hpp"

namespace {

// EXPECT_NE stands here because the fatal ASSERT_NE compiles only in functions returning void. A
// null result is therefore recorded as a failure and replaced by an empty string, since building a
// std::string from null is undefined. The encoded buffer belongs to the caller and is released
// with free.
std::string encode(const std::string &s) {
    char *e = shell_string_encode(s.c_str());
    EXPECT_NE(e, nullptr);
    std::string out = e ? e : "";
    std::free(e);
    return out;
}

// The rows cover three treatments: bytes copied unchanged, bytes given a backslash, and control
// bytes wrapped in single quotes. A newline needs the quotes because a shell removes a backslash
// followed by a newline as a line continuation. Each control byte gets its own pair, so the 3
// bytes of the last row become 9.
TEST(ShellStringEncode, KnownInputs) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"a b", "a\\ b"},
        {"x;y", "x\\;y"},
        {"disc_1.iso", "disc_1.iso"},
        {"a\nb", "a'\n'b"},
        {"", ""},
        {"/mnt/HD/HD_a2/%+:.", "/mnt/HD/HD_a2/%+:."},
        {"\xc3\xa9t\xc3\xa9\x7f\xff", "\xc3\xa9t\xc3\xa9\x7f\xff"},
        {" !\"#$&'()*,-;<=>?@[\\]^`{|}~", "\\ \\!\\\"\\#\\$\\&\\'\\(\\)\\*\\,\\-\\;\\<\\=\\>\\?\\@\\[\\\\\\]\\^\\`\\{\\|\\}\\~"},
        {"\x01\t\x1f", "'\x01''\t''\x1f'"},
    };
    for (const Row &r : rows) EXPECT_EQ(encode(r.in), r.out) << "input [" << r.in << "]";
}

TEST(ShellStringEncode, NullGivesNullAndEmptyIsAllocated) {
    EXPECT_EQ(shell_string_encode(nullptr), nullptr);
    char *e = shell_string_encode("");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    std::free(e);
}

TEST(ShellStringEncode, WorstCaseAllocationIsExactForEscapedAndControlBytes) {
    // Only escaped and control bytes: the output fills the allocation to the last byte.
    const std::string worst = std::string(100, '$') + std::string(50, '\n');
    // The size counts the terminator: 200 bytes for the dollars, 150 for the newlines and 1 for
    // the NUL make 351.
    EXPECT_EQ(isomount::mount::encoded_size(worst.c_str()), 2 * 100 + 3 * 50 + 1u);
    EXPECT_EQ(encode(worst).size() + 1, isomount::mount::encoded_size(worst.c_str()));
}

class IsoVasystem : public ::testing::Test {
  protected:
    void SetUp() override { sandbox::reset(); }
};

// The result is a wait status, not an exit code: the code sits in the second byte, so exit 1 reads
// as 256 and exit 3 as 768.
TEST_F(IsoVasystem, ReturnsTheWaitStatusOfTheFormattedLine) {
    EXPECT_EQ(iso_vasystem("exit %d", 0), 0);
    EXPECT_EQ(iso_vasystem("exit %d", 1), 256);
    EXPECT_EQ(iso_vasystem("exit %s", "3"), 3 << 8);
    // Formatting turns %% into %, so the shell receives "printf %s-42 x" and its own printf fills
    // in the x.
    EXPECT_EQ(iso_vasystem("printf %%s-%d %s > /tmp/out", 42, "x"), 0);
    EXPECT_EQ(sandbox::read_file("/tmp/out"), "x-42");
}

TEST_F(IsoVasystem, UnformattableLineGivesMinus12AndRunsNothing) {
    // A wide character that the "C" locale cannot convert makes formatting fail.
    EXPECT_EQ(iso_vasystem("touch /tmp/ran%ls", L"\x4e2d"), -12);
    // This file would exist if the line had been cut at the unconvertible character and run
    // anyway.
    EXPECT_FALSE(sandbox::exists("/tmp/ran"));
    EXPECT_EQ(iso_vasystem(nullptr), -12);
}

// Every piece fgetline returns for `input` read with a buffer of `size` bytes, until -1.
std::vector<std::string> pieces(const std::string &input, int size) {
    std::vector<std::string> out;
    std::FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    // Written by length, so NUL bytes inside the input reach the stream too.
    std::fwrite(input.data(), 1, input.size(), f);
    std::rewind(f);
    // The filler behind the first `size` bytes reveals a write past the size that fgetline was
    // given.
    std::vector<char> buf(static_cast<size_t>(size) + 16, 'Z');
    // The bound ends the test even if fgetline never reports the end.
    for (int guard = 0; guard < 10000; ++guard) {
        int n = fgetline(f, buf.data(), size);
        // Zero is not the end: a line that starts with a NUL gives an empty piece.
        if (n < 0) break;
        EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
        EXPECT_LE(n, size - 1);
        EXPECT_EQ(buf[static_cast<size_t>(size)], 'Z') << "wrote past the buffer";
        out.emplace_back(buf.data());
    }
    std::fclose(f);
    return out;
}

using Pieces = std::vector<std::string>;

// A piece holds at most size - 1 bytes, so 20 bytes read with size 8 come as 7, 7 and 6. When a
// piece fills the buffer exactly, the newline still waiting is skipped by the next call and yields
// no empty piece.
TEST(Fgetline, PiecesOfLines) {
    struct Row {
        const char *name;
        std::string input;
        int size;
        Pieces expected;
    } rows[] = {
        {"blank lines skipped", "one\n\n\ntwo", 2048, {"one", "two"}},
        {"empty stream", "", 2048, {}},
        {"only separators", "\n\r\v\b\n", 2048, {}},
        {"mixed separators in front", "\r\n\b\vabc\r\n", 2048, {"abc"}},
        {"tab, form feed and blanks belong to the line", "\t a\fb \n", 2048, {"\t a\fb "}},
        {"long line in pieces", std::string(20, 'x'), 8, {"xxxxxxx", "xxxxxxx", "xxxxxx"}},
        {"piece exactly fills the buffer", "abcdefg\nh", 8, {"abcdefg", "h"}},
        {"size 2 gives single bytes", "ab\ncd", 2, {"a", "b", "c", "d"}},
        {"no final newline", "last", 2048, {"last"}},
        {"carriage return ends a piece", "a\rb", 2048, {"a", "b"}},
        {"high bytes and DEL are line bytes", "\xff\x7f\x80\n", 2048, {"\xff\x7f\x80"}},
    };
    for (const Row &r : rows) EXPECT_EQ(pieces(r.input, r.size), r.expected) << r.name;
}

TEST(Fgetline, TenThousandByteLineComesInFullPieces) {
    const std::string line(10000, 'q');
    Pieces got = pieces(line + "\nnext\n", 2048);
    // Four full pieces hold 8188 bytes, the fifth the remaining 1812, and the sixth is the next
    // line. The size is asserted because the indexing below relies on it.
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], std::string(2047, 'q'));
    EXPECT_EQ(got[4], std::string(10000 - 4 * 2047, 'q'));
    EXPECT_EQ(got[5], "next");
}

TEST(Fgetline, NulByteEndsThePiecesText) {
    // The NUL is stored like any byte; the caller sees the text up to it and the result says so.
    EXPECT_EQ(pieces(std::string("ab\0cd\nef", 8), 2048), (Pieces{"ab", "ef"}));
    EXPECT_EQ(pieces(std::string("\0xyz\n", 5), 2048), (Pieces{""}));
}

TEST(Fgetline, MissingArgumentsAndClosedStreams) {
    char buf[16] = "unchanged";
    EXPECT_EQ(fgetline(nullptr, buf, sizeof buf), -1);
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("data\n", f);
    std::rewind(f);
    EXPECT_EQ(fgetline(f, nullptr, 16), -1);
    EXPECT_EQ(fgetline(f, buf, 1), -1);
    // With size 1 there is room for the terminator alone, and it is stored although the call
    // fails.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(fgetline(f, buf, 0), -1);
    EXPECT_EQ(fgetline(f, buf, -5), -1);
    EXPECT_EQ(fgetline(f, buf, sizeof buf), 4);  // the refused calls consumed nothing
    EXPECT_EQ(fgetline(f, buf, sizeof buf), -1);
    EXPECT_TRUE(std::feof(f));
    EXPECT_EQ(fgetline(f, buf, sizeof buf), -1);
    std::fclose(f);

    // A stream opened for writing only sets its error indicator on a read.
    std::FILE *w = std::fopen("/dev/null", "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(fgetline(w, buf, sizeof buf), -1);
    // End of file is not what stops this stream, so a caller that waits for feof alone would loop
    // forever.
    EXPECT_TRUE(std::ferror(w));
    EXPECT_EQ(fgetline(w, buf, sizeof buf), -1);
    std::fclose(w);
}

// Bytes below 0x20 and DEL go, but only from the end, and a space stops the stripping. The row
// ending in 0xa9 matters where char is signed: such a byte is negative there and would pass a
// plain "less than 0x20" test.
TEST(Remove0D0A, StripsTrailingControlBytesOnly) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"abc\r\n", "abc"},       {"abc\t\n", "abc"}, {"abc \n", "abc "},  {"\r\n\t\x01\x7f", ""},
        {"", ""},                 {"abc", "abc"},     {"a\tb\n", "a\tb"}, {"x\x1f\x7f", "x"},
        {"\xc3\xa9\n", "\xc3\xa9"},
    };
    for (const Row &r : rows) {
        // The function edits its argument in place, so each row is copied into a writable,
        // terminated buffer.
        std::vector<char> buf(r.in.begin(), r.in.end());
        buf.push_back('\0');
        remove_0D_0A(buf.data());
        EXPECT_EQ(std::string(buf.data()), r.out) << "input [" << r.in << "]";
    }
    remove_0D_0A(nullptr);  // tolerated
}

}  // namespace
