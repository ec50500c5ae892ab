// The sandbox world that the share-operation tests and benchmark start from: volumes HD_a2 and
// HD_b2 listed as Volume_1 and Volume_2, the mount root "/mnt/isoMount/", a small user and group
// database, and the platform's service-command stand-ins on PATH. No test framework needed.
#pragma once

#include <sys/stat.h>

#include "sandbox.hpp"

namespace ops_test {

// False when the mount root could not be made.
inline bool make_world() {
    sandbox::reset();
    sandbox::set_users({{"root", 0, 0}, {"nobody", 65534, 65534}, {"alice", 1000}, {"bob", 1001}});
    sandbox::set_groups({{"allaccount", 100, {"alice", "bob"}}, {"staff", 50, {"bob"}}});
    sandbox::set_shared_name({"Volume_1 = HD_a2", "Volume_2 = HD_b2"});
    sandbox::make_volume("HD_a2");
    sandbox::make_volume("HD_b2");
    sandbox::use_platform_commands();
    return ::mkdir("/mnt/isoMount", 0755) == 0;
}

}  // namespace ops_test
