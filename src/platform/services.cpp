#include "platform/services.hpp"

#include <cstdlib>

#include "common/debug.hpp"

namespace isomount {

int run_command(const char *command) noexcept {
    if (command == nullptr) return -1;
    flush_before_child();
    return std::system(command);
}

}  // namespace isomount
