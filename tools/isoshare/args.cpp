// Command-line parsing of one subcommand (getopt_long, GNU style: options may follow operands,
// "--" ends them) and the checks of option values.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sstream>

#include "isoshare.hpp"

namespace isoshare {

// Turns a subcommand's argument vector into an Invocation and checks option values, reporting bad
// input as UsageError. parse_invocation builds getopt_long's table from the command's own options,
// collects the values, then compares what is left with the words of the command's operand string.
// The scan works through getopt's globals (optind, optopt, optarg), and bad_option_message reads
// them too, so it must be called before another scan changes them. LibraryOutputToStderr stands
// apart: it redirects descriptor 1 for the length of a scope.
std::optional<std::string> Invocation::value(const std::string &name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

namespace {

// Splits at blanks: "NAME IMAGE" gives two words and "" gives none. The number of words is the
// exact operand count parse_invocation demands.
std::vector<std::string> operand_names(const Command &command) {
    std::vector<std::string> names;
    std::istringstream in(command.operands);
    std::string word;
    while (in >> word) names.push_back(word);
    return names;
}

constexpr int kHelpValue = 'h';
constexpr int kDebugValue = 1000;
// Option i of a command comes back as 1001 + i, above the help and debug codes and above getopt's
// ':' and '?', so one >= test picks out the command's own options.
constexpr int kFirstOptionValue = 1001;

}  // namespace

void print_command_help(const Command &command) {
    out("Usage: isoshare [--debug] %s%s%s%s\n%s\n", command.name, *command.operands ? " " : "",
                command.operands, command.options.empty() ? "" : " [OPTIONS]", command.summary);
    out("\nOptions:\n");
    for (const Option &o : command.options) {
        std::string left = (o.short_name ? std::string("-") + o.short_name + ", " : std::string()) + "--" + o.name +
                           (o.metavar ? std::string(" ") + o.metavar : "");
        out("  %-24s %s\n", left.c_str(), o.help);
    }
    out("  %-24s %s\n", "--debug", "print the library's debug messages");
    out("  %-24s %s\n", "-h, --help", "show this help and exit");
}

std::string bad_option_message(char **argv) {
    // getopt_long leaves optind behind a refused long option; a refused short option is in optopt.
    const char *arg = optind > 0 ? argv[optind - 1] : nullptr;
    std::string bad;
    // The whole argument is quoted, so "--colour=red" is shown with its value.
    if (arg && std::strncmp(arg, "--", 2) == 0)
        bad = arg;
    else
        bad = std::string("-") + static_cast<char>(optopt);
    return "unknown option " + quote_text(bad);
}

std::optional<Invocation> parse_invocation(const Command &command, int argc, char **argv) {
    std::vector<struct option> longopts;
    for (std::size_t i = 0; i < command.options.size(); ++i) {
        const Option &o = command.options[i];
        longopts.push_back({o.name, o.metavar ? required_argument : no_argument, nullptr,
                            kFirstOptionValue + static_cast<int>(i)});
    }
    longopts.push_back({"help", no_argument, nullptr, kHelpValue});
    longopts.push_back({"debug", no_argument, nullptr, kDebugValue});
    longopts.push_back({nullptr, 0, nullptr, 0});

    std::string shorts = ":h";
    for (const Option &o : command.options)
        if (o.short_name != 0) shorts += o.short_name;

    Invocation inv;
    inv.command = &command;
    bool help = false;
    // optind 0 makes glibc start a fresh scan: the global options were parsed by an earlier one.
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, shorts.c_str(), longopts.data(), &index);
        if (c == -1) break;
        for (std::size_t i = 0; i < command.options.size(); ++i)
            if (c != kHelpValue && c == command.options[i].short_name) c = kFirstOptionValue + static_cast<int>(i);
        if (c == kHelpValue) {
            help = true;
        } else if (c == kDebugValue) {
            isoMount_dbg_flag = 1;
        } else if (c >= kFirstOptionValue) {
            const Option &o = command.options[static_cast<std::size_t>(c - kFirstOptionValue)];
            inv.options[o.name] = o.metavar && optarg ? optarg : "";
        } else if (c == ':') {
            throw UsageError{std::string("option '") + argv[optind - 1] + "' needs a value"};
        } else {
            throw UsageError{bad_option_message(argv)};
        }
    }
    if (help) {
        print_command_help(command);
        return std::nullopt;
    }
    for (int i = optind; i < argc; ++i) inv.operands.emplace_back(argv[i]);
    auto names = operand_names(command);
    if (inv.operands.size() < names.size()) throw UsageError{"missing " + names[inv.operands.size()]};
    if (inv.operands.size() > names.size())
        throw UsageError{"unexpected argument " + quote_text(inv.operands[names.size()])};
    return inv;
}

std::string checked_text(const std::string &what, const std::string &text, std::size_t field_size) {
    // The field also has to hold the terminating zero: a 64-byte field takes at most 63 bytes.
    if (text.size() >= field_size)
        throw UsageError{what + " is too long (" + std::to_string(text.size()) + " bytes, at most " +
                         std::to_string(field_size - 1) + ")"};
    return text;
}

int32_t parse_int32(const std::string &what, const std::string &text) {
    // strtoll signals overflow through errno but never clears it, so an old ERANGE would refuse a
    // good number.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // An empty text leaves *end at '\0' and needs its own test. "12x" stops at the x; 3000000000
    // fits a long long and is caught by the range test.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw UsageError{what + " needs a whole number, not " + quote_text(text)};
    return static_cast<int32_t>(v);
}

bool parse_switch(const std::string &what, const std::string &text) {
    // Each switch once had a spelling of its own; every one of them is taken for every switch.
    if (text == "on" || text == "yes" || text == "1") return true;
    if (text == "off" || text == "no" || text == "0") return false;
    throw UsageError{what + " is on or off (also yes/no, 1/0), not " + quote_text(text)};
}

const char *switch_word(bool on) { return on ? "on" : "off"; }

}  // namespace isoshare
