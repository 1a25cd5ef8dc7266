// The fatal exit: message, the system's error text, failure status. Used by
// the tables, the library and the host alike.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zelko {

[[noreturn]] inline void fatal(const char* msg) {
    std::perror(msg);
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace zelko
