// The escaping proved against real shells: whatever the bytes, `sh -c "printf %s <encoded>"`
// prints exactly the input, so an escaped path is always one whole argument.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "isomount.h"
#include "run_shell.hpp"

namespace {

std::vector<const char *> shells() {
    std::vector<const char *> v{"/bin/sh"};
    if (access("/bin/bash", X_OK) == 0) v.push_back("/bin/bash");
    return v;
}

// Checks one input through every shell; returns false (with a message) on the first mismatch.
void expect_one_word(const std::string &input) {
    char *enc = shell_string_encode(input.c_str());
    ASSERT_NE(enc, nullptr);
    // A marker behind the word shows that the word ended where it should and that nothing after
    // it was swallowed or run.
    const std::string line = std::string("printf %s ") + enc + "; printf '|end'";
    std::free(enc);
    for (const char *sh : shells()) {
        int status = -1;
        std::string out = shell_check::run_shell(sh, line, &status);
        EXPECT_EQ(out, input + "|end") << sh << " on encoded line [" << line << "]";
        EXPECT_EQ(status, 0) << sh;
    }
}

TEST(ShellWord, EverySingleByte) {
    for (int c = 1; c <= 255; ++c) {
        SCOPED_TRACE(c);
        expect_one_word(std::string(1, static_cast<char>(c)));
    }
}

TEST(ShellWord, AllBytesInOneWordAndBothOrders) {
    std::string up, down;
    for (int c = 1; c <= 255; ++c) up.push_back(static_cast<char>(c));
    for (int c = 255; c >= 1; --c) down.push_back(static_cast<char>(c));
    expect_one_word(up);
    expect_one_word(down);
}

TEST(ShellWord, RandomByteStrings) {
    // Biased towards the bytes that matter to a shell, at any position, leading ones included.
    const std::string special = "-~'\"`$\\\n\t\r !#&*()[]{}|;<>?=@^,%+:.";
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> len(1, 40), any(1, 255), pick(0, static_cast<int>(special.size()) - 1),
        coin(0, 2);
    for (int i = 0; i < 300; ++i) {
        std::string s;
        const int n = len(rng);
        for (int k = 0; k < n; ++k)
            s.push_back(coin(rng) == 0 ? special[static_cast<size_t>(pick(rng))] : static_cast<char>(any(rng)));
        SCOPED_TRACE(i);
        expect_one_word(s);
        if (HasFailure()) break;  // one failing input says enough
    }
}

}  // namespace
