// The world of the reliability tests: the tool tests' sandbox world (volumes HD_a2 and HD_b2, the
// stand-in platform and service commands, an image on HD_a2) with many share records seeded
// straight into the volumes' configuration files, and helpers that compare what is stored.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "share_fixtures.hpp"
#include "tool_support.hpp"

namespace reltest {

inline const std::vector<std::string> kVolumes = {"HD_a2", "HD_b2"};

std::string config_path(const std::string &vol);
// Every volume's stored file, by volume ("<none>" when there is none).
std::map<std::string, std::string> stored();
// Writes these files back (as stored() returned them).
void restore(const std::map<std::string, std::string> &files);

// Seeds `per_volume` share records on each volume: "a<i>" on HD_a2, "b<i>" on HD_b2 (records only,
// nothing mounted), with read lists of users that exist.
void seed(int per_volume);

// True when `text` is a configuration document the library reads (parsed by libxml2 and holding
// the count element), and the names of its shares.
bool parses(const std::string &text);
std::vector<std::string> names_in(const std::string &text);

// Runs isoshare with its output kept outside /tmp (which a test may fill); like
// tooltest::isoshare otherwise. `prefix` goes in front of the command (e.g. a tracer).
tooltest::ToolResult isoshare_at(const std::vector<std::string> &args, const std::string &prefix = "");

// Shell quoting for one word.
std::string quote(const std::string &word);

class ReliabilityTest : public tooltest::ToolTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace reltest
