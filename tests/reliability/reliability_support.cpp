/*
 * Seeds, snapshots and rewrites each volume's share configuration file directly, and runs isoshare
 * through a shell with its output captured. A test can take a snapshot with stored(), disturb the
 * files, check their text with parses() and names_in(), then hand the snapshot to restore(). The
 * file helpers share one path rule, and the volume list drives both seeding and snapshots.
 */
#include "reliability_support.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <unistd.h>

namespace reltest {

std::string config_path(const std::string &vol) { return "/mnt/HD/" + vol + "/.systemfile/.iso_mount_merge.xml"; }

std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> files;
    for (const std::string &vol : kVolumes)
        files[vol] = sandbox::exists(config_path(vol)) ? sandbox::read_file(config_path(vol)) : "<none>";
    return files;
}

void restore(const std::map<std::string, std::string> &files) {
    for (const auto &[vol, text] : files) {
        // The marker stands for absence, so the file is removed rather than written with the
        // marker as its text.
        if (text == "<none>")
            ::unlink(config_path(vol).c_str());
        else
            sandbox::write_file(config_path(vol), text);
    }
}

void seed(int per_volume) {
    for (const std::string &vol : kVolumes) {
        std::vector<sharefx::Share> shares;
        // Distinct prefixes keep names unique across volumes: seed(2) gives a0 and a1 on HD_a2, b0
        // and b1 on HD_b2.
        const std::string prefix = vol == "HD_a2" ? "a" : "b";
        for (int i = 0; i < per_volume; ++i) {
            const std::string name = prefix + std::to_string(i);
            shares.push_back({.name = name, .path = "/mnt/HD/" + vol + "/iso/" + name + ".iso",
                              .comment = "seeded " + name, .read_list = "#alice#,#@staff#"});
        }
        sandbox::write_file(config_path(vol), sharefx::config_xml(shares));
    }
}

bool parses(const std::string &text) {
    // Dropping blank nodes matters because the check below takes first children by position;
    // indentation would otherwise put a text node there.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return false;
    const xmlNode *root = xmlDocGetRootElement(doc);
    const bool ok = root != nullptr && root->children != nullptr && root->children->children != nullptr &&
                    xmlStrcmp(root->children->children->name, reinterpret_cast<const xmlChar *>("count")) == 0;
    xmlFreeDoc(doc);
    return ok;
}

std::vector<std::string> names_in(const std::string &text) {
    std::vector<std::string> names;
    for (std::size_t at = text.find("<name>"); at != std::string::npos; at = text.find("<name>", at + 1)) {
        const std::size_t end = text.find("</name>", at);
        // 6 is the length of the opening tag: in "<name>a0</name>" at is 0 and end is 8, leaving
        // two characters, "a0". Entities stay escaped.
        names.push_back(text.substr(at + 6, end - at - 6));
    }
    return names;
}

std::string quote(const std::string &s) {
    std::string q = "'";
    // A single quote cannot appear inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: a'b becomes 'a'\''b'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

tooltest::ToolResult isoshare_at(const std::vector<std::string> &args, const std::string &prefix) {
    static int n = 0;
    // The process id and counter keep names apart between processes and successive calls.
    const std::string out = "/run/rel-out-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    // The prefix goes in unquoted, so it can carry its own options, unlike the arguments.
    std::string cmd = prefix + (prefix.empty() ? "" : " ") + tooltest::isoshare_command();
    for (const auto &a : args) cmd += " " + quote(a);
    cmd += " >" + out + ".1 2>" + out + ".2";
    tooltest::ToolResult r;
    r.status = sandbox::run(cmd);
    std::string text;
    sandbox::run("cat " + out + ".1", &r.out);
    sandbox::run("cat " + out + ".2", &r.err);
    sandbox::run("rm -f " + out + ".1 " + out + ".2");
    return r;
}

void ReliabilityTest::SetUp() { tooltest::ToolTest::SetUp(); }

void ReliabilityTest::TearDown() { sandbox::cleanup_mounts(); }

}  // namespace reltest
