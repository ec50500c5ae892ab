/*
 * Runs the isoshare program through a shell command line in the sandbox and returns its exit
 * status and both output streams. SetUp() rebuilds the sandbox before each test; shares(), share()
 * and add() then go through isoshare(), so they exercise the program as a user would. Output
 * travels through two fixed files in /tmp, so runs must follow one another and not overlap.
 */
#include "tool_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace tooltest {

std::ostream &operator<<(std::ostream &os, const ToolResult &r) {
    return os << "\n  status " << r.status << "\n  stdout [" << r.out << "]\n  stderr [" << r.err << "]";
}

std::string sh_quote(const std::string &s) {
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'. An empty text gives '', still one argument.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string isoshare_command() {
    std::string launcher = ISOSHARE_LAUNCHER;
    // The launcher is quoted as a single word, so it can be a path with blanks but cannot carry
    // arguments.
    return (launcher.empty() ? "" : sh_quote(launcher) + " ") + sh_quote(ISOSHARE_PATH);
}

namespace {

ToolResult run_isoshare(const std::string &prefix, const std::vector<std::string> &args) {
    std::string cmd = prefix + isoshare_command();
    for (const auto &a : args) cmd += " " + sh_quote(a);
    // The shell opens these files before it starts the command, so a run under another user id
    // writes to them without needing rights of its own in /tmp.
    cmd += " >/tmp/.isoshare.out 2>/tmp/.isoshare.err";
    ToolResult r;
    r.status = sandbox::run(cmd);
    r.out = sandbox::read_file("/tmp/.isoshare.out");
    r.err = sandbox::read_file("/tmp/.isoshare.err");
    ::unlink("/tmp/.isoshare.out");
    ::unlink("/tmp/.isoshare.err");
    return r;
}

}  // namespace

ToolResult isoshare(const std::vector<std::string> &args) { return run_isoshare("", args); }

ToolResult isoshare_as(unsigned uid, const std::vector<std::string> &args) {
    const std::string id = std::to_string(uid);
    return run_isoshare("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ", args);
}

nlohmann::json parse_json(const ToolResult &r) {
    try {
        return nlohmann::json::parse(r.out);
    } catch (const nlohmann::json::exception &e) {
        ADD_FAILURE() << "not a JSON document (" << e.what() << "):" << r;
        return nullptr;
    }
}

void ToolTest::SetUp() {
    sandbox::reset();
    sandbox::set_users({{"root", 0, 0}, {"nobody", 65534, 65534}, {"alice", 1000}, {"bob", 1001},
                        {"sysadmin", 500}});
    sandbox::set_groups({{"root", 0, {}}, {"staff", 50, {"bob"}}, {"allaccount", 60, {"alice", "bob", "sysadmin"}}});
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2"});
    sandbox::make_volume("HD_a2");
    sandbox::make_volume("HD_b2");
    ASSERT_EQ(::mkdir("/mnt/isoMount", 0755), 0);
    // mkdir creates one level only, so the volume must exist by now; the image made at the end of
    // this function goes into this directory.
    ASSERT_EQ(::mkdir("/mnt/HD/HD_a2/iso", 0755), 0);
    sandbox::use_platform_commands();
    sandbox::make_ext4_image(kImage, {{kImageFile, kImageText}});
}

nlohmann::json ToolTest::shares() {
    ToolResult r = isoshare({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r;
    nlohmann::json doc = parse_json(r);
    // The null that parse_json() returns for bad output also ends up here, and the caller gets an
    // empty array it can still loop over.
    if (!doc.is_object() || !doc.contains("shares") || !doc["shares"].is_array()) {
        ADD_FAILURE() << "no share array:" << r;
        return nlohmann::json::array();
    }
    EXPECT_EQ(doc["count"], doc["shares"].size());
    return doc["shares"];
}

nlohmann::json ToolTest::share(const std::string &name) {
    ToolResult r = isoshare({"show", "--json", name});
    EXPECT_EQ(r.status, 0) << r;
    return parse_json(r);
}

void ToolTest::add(const std::string &name, const std::vector<std::string> &options, const std::string &image) {
    std::vector<std::string> args = {"add", name, image};
    args.insert(args.end(), options.begin(), options.end());
    ToolResult r = isoshare(args);
    ASSERT_EQ(r.status, 0) << r;
}

}  // namespace tooltest
