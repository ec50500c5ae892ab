// The path helpers of the file copy: last component, last byte, and joining into a caller's
// 1024-byte buffer without ever writing past it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "isomount.h"

namespace {

TEST(CopyPath, LastComponent) {
    struct Case {
        const char *path;
        const char *last;
    };
    const Case cases[] = {
        {"/a/b", "b"}, {"/b", "b"}, {"/", "/"}, {"b", "b"}, {"/a/", ""}, {"", ""}, {"a/b/c.iso", "c.iso"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string buf = c.path;
        char *got = bb_get_last_path_component(buf.data());
        EXPECT_STREQ(got, c.last);
        // A pointer into the caller's text, not a copy.
        EXPECT_GE(got, buf.data());
        EXPECT_LE(got, buf.data() + buf.size());
    }
    EXPECT_EQ(bb_get_last_path_component(nullptr), nullptr);
}

TEST(CopyPath, LastByte) {
    const char abc[] = "abc";
    EXPECT_EQ(last_char_is(abc, 'c'), abc + 2);
    EXPECT_EQ(last_char_is(abc, 'b'), nullptr);
    EXPECT_EQ(last_char_is("", 'c'), nullptr);
    EXPECT_EQ(last_char_is("", 0), nullptr);
    EXPECT_EQ(last_char_is(nullptr, 'c'), nullptr);
    EXPECT_EQ(last_char_is(abc, 0), nullptr);  // the terminator is not the last byte
    // Bytes above 0x7F match whether the caller passes them as char or as unsigned value.
    const char high[] = "x\xe9";
    EXPECT_EQ(last_char_is(high, 0xe9), high + 1);
    EXPECT_EQ(last_char_is(high, static_cast<char>(0xe9)), high + 1);
}

TEST(CopyPath, Join) {
    struct Case {
        const char *dir;
        const char *file;
        const char *joined;
    };
    const Case cases[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"}, {nullptr, "b", "/b"}, {"", "b", "/b"},
        {"/a", "/b", "/a/b"},  {"/a/", "///b", "/a/b"}, {"a", "b", "a/b"}, {"/", "b", "/b"},
        {"/a", "", "/a/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir ? c.dir : "(none)") + " + " + c.file);
        char out[1024];
        EXPECT_EQ(concat_path_file(c.dir, c.file, out), static_cast<int>(std::strlen(c.joined)));
        EXPECT_STREQ(out, c.joined);
    }
}

TEST(CopyPath, JoinFitsExactly1023BytesAndWritesNothingWhenLonger) {
    const std::string dir(1000, 'd');
    // 1000 + "/" + 22 = 1023 bytes fits the 1024-byte buffer with its terminator.
    char out[1025];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(concat_path_file(dir.c_str(), std::string(22, 'f').c_str(), out), 1023);
    EXPECT_EQ(std::strlen(out), 1023u);
    EXPECT_EQ(out[1024], '#');

    std::memset(out, '#', sizeof out);
    EXPECT_EQ(concat_path_file(dir.c_str(), std::string(23, 'f').c_str(), out), -1);
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    EXPECT_EQ(concat_path_file("/a", nullptr, out), -1);
    EXPECT_EQ(concat_path_file("/a", "b", nullptr), -1);
}

}  // namespace
