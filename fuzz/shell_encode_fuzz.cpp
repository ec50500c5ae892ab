// Property: the escaped form of any byte string is read by a POSIX shell as exactly one word equal
// to the input.
//
// Starting a shell per input would hold the fuzzer to about a thousand inputs a second, so every
// input is checked against a strict in-process model of how the shell reads an unquoted word
// (a backslash quotes the next byte, single quotes keep everything up to the next single quote,
// and any other byte must be one that no shell treats specially anywhere in a word). The model
// accepts less than a shell does, so passing it is enough; one input in 32 (chosen by its own
// bytes, so a finding reproduces) also goes through the real /bin/sh, which keeps the model
// honest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "isomount.h"
#include "mount/mount.hpp"
#include "../tests/mount/run_shell.hpp"

namespace {

bool literal_in_any_position(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '+' ||
           c == '.' || c == '/' || c == ':' || c == '_' || c >= 0x7F;
}

// The word the model reads from `enc`; false when the shell might read anything else.
bool model_word(const std::string &enc, std::string *word) {
    for (size_t i = 0; i < enc.size();) {
        const unsigned char c = static_cast<unsigned char>(enc[i]);
        if (c == '\\') {
            // A backslash before a newline would join lines instead of quoting.
            if (i + 1 >= enc.size() || enc[i + 1] == '\n') return false;
            word->push_back(enc[i + 1]);
            i += 2;
        } else if (c == '\'') {
            const size_t close = enc.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word->append(enc, i + 1, close - i - 1);
            i = close + 1;
        } else if (literal_in_any_position(c)) {
            word->push_back(static_cast<char>(c));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

std::string through_shell(const std::string &enc) {
    return shell_check::run_shell("/bin/sh", "printf %s " + enc + "; printf '|end'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // A C string ends at its first NUL.
    const std::string input(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    char *enc = shell_string_encode(input.c_str());
    if (enc == nullptr) abort();
    const std::string encoded(enc);
    if (encoded.size() + 1 > isomount::mount::encoded_size(input.c_str())) abort();
    free(enc);

    std::string word;
    if (!model_word(encoded, &word) || word != input) abort();

    unsigned sum = 0;
    for (unsigned char c : input) sum = sum * 31 + c;
    if (!input.empty() && sum % 32 == 0 && through_shell(encoded) != input + "|end") abort();
    return 0;
}
