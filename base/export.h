// Marks a function or global as part of the library's C ABI.
#pragma once

#define ZELKO_EXPORT extern "C" __attribute__((visibility("default")))
