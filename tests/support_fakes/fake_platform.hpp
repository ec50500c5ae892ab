// Recording fake of the platform interface (isoplatform.h) for tests that need scripted answers:
// several hidden directories, a missing location, ADS mode, a store that fails. Every call is
// recorded with its arguments in order; a store also records what the file held at that moment.
//
// Unscripted answers: no location, no hidden directories, stores succeed (and keep nothing),
// every integer key reads 0.
//
//   fake_platform::reset();
//   fake_platform::set_location(".iso_mount_merge.xml", "/mnt/HD/HD_a2", "/tmp/h/a.xml");
//   ... code under test ...
//   EXPECT_EQ(fake_platform::calls("saveDataToHiddenByVolume").size(), 4u);
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fake_platform {

struct Call {
    std::string function;           // e.g. "getDataLocationByVolume"
    std::vector<std::string> args;  // every argument as text (NULL as "<null>", integers in decimal)
    // saveDataToHiddenByVolume only: whether the file could be read then, and what it held.
    bool file_readable = false;
    std::string content;
};

// Forgets every scripted answer, hook and recorded call.
void reset();

// getDataLocationByVolume(file_name, volume_path) answers `location` (a new malloc'd copy per call).
void set_location(const std::string &file_name, const std::string &volume_path, const std::string &location);
void clear_location(const std::string &file_name, const std::string &volume_path);
// getHiddenPathByVolume(volume_path) answers `dirs` (a new malloc'd copy per call).
void set_hidden_paths(const std::string &volume_path, const std::string &dirs);
// xml_get_int(key) answers `value`.
void set_int(const std::string &key, int value);
// saveDataToHiddenByVolume for this mount point returns `result` (default 0).
void set_save_result(const std::string &mount_point, int result);
// A successful saveDataToHiddenByVolume for this mount point keeps the file: it is copied
// (replacing the old copy whole) to `dir`/<its base name>, and getDataLocationByVolume for that
// base name and mount point answers that path from then on, as a real store would.
void keep_stores(const std::string &mount_point, const std::string &dir);
// Runs after every recorded saveDataToHiddenByVolume; its result replaces the scripted one.
// Lets a test make a store visible to later lookups, or note what else had happened by then.
using SaveHook = std::function<int(const std::string &file_path, const std::string &mount_point)>;
void on_save(SaveHook hook);

// Every call since the last reset/clear_calls, in order; or the calls of one function only.
const std::vector<Call> &calls();
std::vector<Call> calls(const std::string &function);
// "function(arg1, arg2, ...)" for every call, in order: compact to compare against a table.
std::vector<std::string> call_lines();
void clear_calls();

}  // namespace fake_platform
