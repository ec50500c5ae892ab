// The man page and the bash completion against the program itself: the commands and options are
// read from `isoshare --help` and `isoshare COMMAND --help`, so a command or option added to the
// program without its text in the man page, or one the completion does not offer, fails here.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/paths.hpp"
#include "tool_support.hpp"

namespace tooltest {
namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The indented lines of the help section that starts with the line `title`.
std::vector<std::string> help_section(const std::string &help, const std::string &title) {
    std::vector<std::string> section;
    bool inside = false;
    for (const auto &line : lines_of(help)) {
        if (line == title) {
            inside = true;
        } else if (inside) {
            if (line.rfind("  ", 0) != 0) break;
            section.push_back(line.substr(2));
        }
    }
    return section;
}

std::string help_of(const std::vector<std::string> &args) {
    ToolResult r = isoshare(args);
    EXPECT_EQ(r.status, 0) << r;
    return r.out;
}

std::vector<std::string> help_commands() {
    std::vector<std::string> names;
    for (const auto &line : help_section(help_of({"--help"}), "Commands:"))
        names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// Every option word (long and short) of the left column of an options section.
std::set<std::string> help_options(const std::string &help) {
    std::set<std::string> options;
    static const std::regex word(R"((^|[ ,])(--?[A-Za-z][A-Za-z0-9-]*))");
    for (const auto &line : help_section(help, "Options:")) {
        std::string left = line.substr(0, line.find("  "));
        for (std::sregex_iterator it(left.begin(), left.end(), word), end; it != end; ++it)
            options.insert((*it)[2]);
    }
    return options;
}

std::set<std::string> long_only(const std::set<std::string> &options) {
    std::set<std::string> out;
    for (const auto &o : options)
        if (o.rfind("--", 0) == 0) out.insert(o);
    return out;
}

std::string joined(const std::set<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

TEST(ManPage, RendersWithoutWarningsAndNamesEveryCommandAndOption) {
    std::string page;
    int status = sandbox::run(std::string("LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l ") +
                                  sh_quote(ISOSHARE_MANPAGE) + " 2>/tmp/.man.err",
                              &page);
    ASSERT_EQ(status, 0) << sandbox::read_file("/tmp/.man.err");
    EXPECT_EQ(sandbox::read_file("/tmp/.man.err"), "") << "man reports warnings";
    ASSERT_NE(page.find("SYNOPSIS"), std::string::npos) << page;
    // The page's footer names the release the program reports.
    std::string version = help_of({"--version"});
    ASSERT_EQ(version.rfind("isoshare ", 0), 0u) << version;
    version = version.substr(9, version.find('\n') - 9);
    EXPECT_NE(page.find("libisomount " + version), std::string::npos) << "isoshare.1 is not marked " << version;

    std::set<std::string> missing;
    std::vector<std::string> commands = help_commands();
    ASSERT_FALSE(commands.empty());
    std::set<std::string> options = help_options(help_of({"--help"}));
    for (const auto &c : commands) {
        // A command is described where a line of the rendered page starts with its name.
        if (!std::regex_search(page, std::regex("(^|\n) +" + c + "( |\n)"))) missing.insert(c);
        auto own = help_options(help_of({c, "--help"}));
        options.insert(own.begin(), own.end());
    }
    EXPECT_TRUE(options.count("--help") && options.count("--version")) << joined(options);
    for (const auto &o : options)
        if (!std::regex_search(page, std::regex("(^|[^A-Za-z0-9-])" + o + "([^A-Za-z0-9-]|$)"))) missing.insert(o);
    EXPECT_TRUE(missing.empty()) << "isoshare.1 does not describe: " << joined(missing);
}

// The rendered page's sections by their headings (the lines that start in the first column).
std::map<std::string, std::string> man_sections() {
    std::string page;
    EXPECT_EQ(sandbox::run("LC_ALL=C.UTF-8 MANWIDTH=200 man -l " + sh_quote(ISOSHARE_MANPAGE) + " 2>/dev/null", &page), 0);
    std::map<std::string, std::string> sections;
    std::string *body = nullptr;
    for (const auto &line : lines_of(page)) {
        if (!line.empty() && line[0] != ' ')
            body = &sections[line];
        else if (body)
            *body += line + "\n";
    }
    return sections;
}

TEST(ManPage, SectionsAnAdministratorLooksFor) {
    const auto sections = man_sections();
    const std::string lock = std::string(isomount::paths::kLockDir) + "/" + isomount::paths::kLockName;
    struct Case {
        std::string section;
        std::vector<std::string> holds;
    };
    const std::vector<Case> cases = {
        // A delete kills the share's users: the page must say so, and how to look first.
        {"WARNING", {"delete", "SIGKILL", "fuser -vm", "--keep-mount", "--unmount-orphans"}},
        {"EXIT STATUS", {}},
        // The library's own lock path, the stand-in's defaults and the volume file's name.
        {"FILES", {lock, isomount::paths::kPublishedInclude, "/etc/isomount/config.xml", ".iso_mount_merge.xml",
                   "isomount-restore.service"}},
        {"EXAMPLES", {"isoshare add", "isoshare restore", "isoshare delete"}},
    };
    for (const auto &c : cases) {
        auto it = sections.find(c.section);
        if (it == sections.end()) {
            ADD_FAILURE() << "isoshare.1 has no section " << c.section;
            continue;
        }
        for (const auto &text : c.holds)
            EXPECT_NE(it->second.find(text), std::string::npos) << c.section << " does not name " << text;
    }
    // Every example runs a command the program has.
    const std::vector<std::string> commands = help_commands();
    static const std::regex example(R"((^|\n) +isoshare ([a-z-]+))");
    const std::string &examples = sections.count("EXAMPLES") ? sections.at("EXAMPLES") : std::string();
    int seen = 0;
    for (std::sregex_iterator m(examples.begin(), examples.end(), example), end; m != end; ++m, ++seen)
        EXPECT_NE(std::find(commands.begin(), commands.end(), (*m)[2].str()), commands.end())
            << "example of an unknown command: " << (*m)[2];
    EXPECT_GT(seen, 0) << examples;
}

// The README's two commands, started by another user than root, say so first and do nothing
// else (no install, no build). They run from a copy, which any user can read.
TEST(ReadmeCommands, RefuseAnotherUserThanRootFirst) {
    sandbox::require();
    ASSERT_EQ(sandbox::run("mkdir -p /tmp/readme/scripts && cp " + sh_quote(ISOMOUNT_SOURCE_DIR "/scripts/test-all.sh") +
                           " " + sh_quote(ISOMOUNT_SOURCE_DIR "/scripts/demo") +
                           " /tmp/readme/scripts/ && chmod -R a+rX /tmp/readme"),
              0);
    struct Case {
        const char *script;
        const char *message;
    };
    const Case cases[] = {
        {"test-all.sh", "test-all.sh: must be run as root: the tests mount images in private mount namespaces\n"},
        {"demo", "demo: must be run as root: it mounts images in a private mount namespace\n"},
    };
    for (const auto &c : cases) {
        std::string out;
        const int status = sandbox::run(std::string("cd /tmp/readme && setpriv --reuid=65534 --regid=65534 --clear-groups "
                                                    "bash scripts/") + c.script + " 2>&1",
                                        &out);
        EXPECT_EQ(status, 1) << c.script << ": " << out;
        EXPECT_EQ(out, c.message) << c.script;
    }
    sandbox::run("rm -rf /tmp/readme");
}

class CompletionTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (HasFatalFailure()) return;
        // The completion runs "isoshare" from PATH, as in an administrator's shell.
        ASSERT_EQ(::mkdir("/tmp/bin", 0755), 0);
        sandbox::write_file("/tmp/bin/isoshare", "#!/bin/sh\nexec " + isoshare_command() + " \"$@\"\n", 0755);
    }

    // The completions bash offers for the last of `words` (COMP_WORDS, cursor on the last word).
    std::set<std::string> complete(const std::vector<std::string> &words, const std::string &extra = "") {
        std::string cmd = "PATH=/tmp/bin:$PATH bash -c 'source \"$1\" || exit 9; shift; " + extra +
                          "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _isoshare; "
                          "printf \"%s\\n\" \"${COMPREPLY[@]}\"' _ " +
                          sh_quote(ISOSHARE_COMPLETION);
        for (const auto &w : words) cmd += " " + sh_quote(w);
        std::string out;
        EXPECT_EQ(sandbox::run(cmd, &out), 0) << cmd;
        std::set<std::string> offered;
        for (const auto &line : lines_of(out))
            if (!line.empty()) offered.insert(line);
        return offered;
    }
};

TEST_F(CompletionTest, RegistersForIsoshare) {
    std::string out;
    ASSERT_EQ(sandbox::run("bash -c 'source \"$1\" && complete -p isoshare' _ " + sh_quote(ISOSHARE_COMPLETION), &out), 0);
    EXPECT_EQ(out, "complete -F _isoshare isoshare\n");
}

TEST_F(CompletionTest, CommandsAndEachCommandsOptionsAsTheHelpListsThem) {
    std::vector<std::string> commands = help_commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(complete({"isoshare", ""}), std::set<std::string>(commands.begin(), commands.end()));
    for (const auto &c : commands)
        EXPECT_EQ(complete({"isoshare", c, "--"}), long_only(help_options(help_of({c, "--help"})))) << c;
    EXPECT_EQ(complete({"isoshare", "--"}), long_only(help_options(help_of({"--help"}))));
}

TEST_F(CompletionTest, ShareNamesValuesAndPaths) {
    const std::string second = "/mnt/HD/HD_a2/iso/second.img";
    sandbox::make_ext4_image(second, {{"a.txt", "a\n"}});
    add("disc");
    add("docs", {}, second);
    const std::set<std::string> shares = {"disc", "docs"};
    struct Case {
        std::vector<std::string> words;
        std::set<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"isoshare", "mo"}, {"modify"}},
        {{"isoshare", "--debug", "sh"}, {"show"}},
        {{"isoshare", "show", ""}, shares},
        {{"isoshare", "show", "--json", "di"}, {"disc"}},
        {{"isoshare", "delete", "--keep-mount", ""}, shares},
        {{"isoshare", "rename", "do"}, {"docs"}},
        {{"isoshare", "rename", "disc", ""}, {}},  // the new name is not an existing share
        {{"isoshare", "remote", "disc", ""}, {"on", "off"}},
        {{"isoshare", "modify", "disc", "--remote", ""}, {"off", "on"}},
        {{"isoshare", "modify", "disc", "--available", ""}, {"off", "on"}},
        {{"isoshare", "modify", "--comment", "a b", ""}, shares},  // an option's value is no operand
        {{"isoshare", "add", "new", "/mnt/HD/HD_a2/iso/se"}, {second}},
        {{"isoshare", "list", ""}, {}},
        {{"isoshare", "delete", "disc", "--volume", ""}, {"1", "2", "/mnt/HD/HD_a2", "/mnt/HD/HD_b2"}},
        {{"isoshare", "rename", "--volume", "/mnt/HD/HD_b", ""}, shares},  // the value is no operand
    };
    for (const auto &c : cases) EXPECT_EQ(complete(c.words), c.expected) << testing::PrintToString(c.words);
}

}  // namespace
}  // namespace tooltest
