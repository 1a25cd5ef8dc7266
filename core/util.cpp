#include "core/util.h"

#include <cstdio>
#include <cstdlib>

namespace zelko {

void fatal(const char* msg) {
    std::perror(msg);
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace zelko
