// The recording fake platform: the five calls of isoplatform.h answered from scripts.
#include "fake_platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "isoplatform.h"

namespace fake_platform {
namespace {

// All scripts and the call log live in this one value, so reset() can drop everything by assigning
// a fresh one. The maps hold only what a test has set; each lookup supplies its own default for a
// missing key.
struct State {
    std::map<std::pair<std::string, std::string>, std::string> locations;
    std::map<std::string, std::string> hidden;
    std::map<std::string, int> ints;
    std::map<std::string, int> save_results;
    std::map<std::string, std::string> kept;  // mount point -> directory
    SaveHook hook;
    std::vector<Call> calls;
};

State &state() {
    static State s;
    return s;
}

// Building a std::string from a null pointer is undefined, so null gets a visible marker. The same
// text serves as the lookup key.
std::string text(const char *s) { return s ? std::string(s) : std::string("<null>"); }

// Uses malloc because the result crosses a C interface, where the receiver releases it with
// free(). The extra byte carries the terminator.
char *dup(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The reference points into the vector, so it holds only until the next call is recorded or the
// log is cleared.
Call &record(const char *function, std::vector<std::string> args) {
    state().calls.push_back(Call{function, std::move(args), false, {}});
    return state().calls.back();
}

}  // namespace

void reset() { state() = State{}; }

void set_location(const std::string &file_name, const std::string &volume_path, const std::string &location) {
    state().locations[{file_name, volume_path}] = location;
}

void clear_location(const std::string &file_name, const std::string &volume_path) {
    state().locations.erase({file_name, volume_path});
}

void set_hidden_paths(const std::string &volume_path, const std::string &dirs) { state().hidden[volume_path] = dirs; }

void set_int(const std::string &key, int value) { state().ints[key] = value; }

void set_save_result(const std::string &mount_point, int result) { state().save_results[mount_point] = result; }

void keep_stores(const std::string &mount_point, const std::string &dir) { state().kept[mount_point] = dir; }
void on_save(SaveHook hook) { state().hook = std::move(hook); }

// Gives the live log, which grows with later calls; the overload taking a function name returns a
// filtered copy instead.
const std::vector<Call> &calls() { return state().calls; }

std::vector<Call> calls(const std::string &function) {
    std::vector<Call> out;
    for (const auto &c : state().calls)
        if (c.function == function) out.push_back(c);
    return out;
}

std::vector<std::string> call_lines() {
    std::vector<std::string> out;
    for (const auto &c : state().calls) {
        std::string line = c.function + "(";
        // Arguments are joined by a comma and a blank with none before the first, giving lines
        // such as xml_get_int(key).
        for (std::size_t i = 0; i < c.args.size(); ++i) line += (i ? ", " : "") + c.args[i];
        out.push_back(line + ")");
    }
    return out;
}

// Empties the log only; the scripted answers and the hook stay in force.
void clear_calls() { state().calls.clear(); }

}  // namespace fake_platform

using namespace fake_platform;

extern "C" {

char *getDataLocationByVolume(const char *file_name, const char *volume_path) {
    // Recorded before the lookup, so a request that ends in null shows up in the log too.
    record("getDataLocationByVolume", {text(file_name), text(volume_path)});
    auto it = state().locations.find({text(file_name), text(volume_path)});
    return it == state().locations.end() ? nullptr : dup(it->second);
}

char *getHiddenPathByVolume(const char *volume_path) {
    record("getHiddenPathByVolume", {text(volume_path)});
    auto it = state().hidden.find(text(volume_path));
    return it == state().hidden.end() ? nullptr : dup(it->second);
}

int saveDataToHiddenByVolume(const char *file_path, const char *volume_mount_point) {
    Call &call = record("saveDataToHiddenByVolume", {text(file_path), text(volume_mount_point)});
    if (file_path) {
        // Read during the call, so a test can still inspect the content after the caller has
        // changed or removed the file.
        std::ifstream in(file_path, std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            call.file_readable = true;
            call.content = ss.str();
        }
    }
    auto it = state().save_results.find(text(volume_mount_point));
    // A mount point without a scripted result counts as a successful save, 0. A hook, when set,
    // replaces this value with its own.
    int result = it == state().save_results.end() ? 0 : it->second;
    const bool readable = call.file_readable;
    const std::string content = call.content;
    // The hook may record calls of its own; `call` must not be used after this.
    if (state().hook) result = state().hook(text(file_path), text(volume_mount_point));
    auto kept = state().kept.find(text(volume_mount_point));
    // Stores a file only for a successful save to a mount point given to keep_stores(). Being
    // readable also implies that file_path is not null, which the code below relies on.
    if (result == 0 && readable && kept != state().kept.end()) {
        const char *slash = std::strrchr(file_path, '/');
        const std::string base = slash ? slash + 1 : file_path;
        // Written under a temporary name in the same directory and then renamed, so the target
        // never appears half written. Saving /tmp/a.xml with directory /d writes /d/a.xml.part,
        // which becomes /d/a.xml.
        const std::string target = kept->second + "/" + base, part = target + ".part";
        std::ofstream(part, std::ios::binary | std::ios::trunc) << content;
        if (std::rename(part.c_str(), target.c_str()) != 0) return -1;
        // From now on getDataLocationByVolume answers with the stored file, provided it is asked
        // with the same base name and exactly this mount point text.
        state().locations[{base, text(volume_mount_point)}] = target;
    }
    return result;
}

int checkDataToHiddenByVolume(const char *user_a, const char *user_b, const char *volume_mount_point,
                              int ads_enable) {
    record("checkDataToHiddenByVolume",
           {text(user_a), text(user_b), text(volume_mount_point), std::to_string(ads_enable)});
    return 0;
}

int xml_get_int(const char *key_path) {
    record("xml_get_int", {text(key_path)});
    auto it = state().ints.find(text(key_path));
    // An unset key and a key set to 0 give the same answer; only the log shows which key was asked
    // for.
    return it == state().ints.end() ? 0 : it->second;
}

}  // extern "C"
