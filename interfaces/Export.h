#pragma once

// Marks a class or function as part of a shared library's public surface.
// Everything else is built with hidden visibility.
#define SWARM_EXPORT __attribute__((visibility("default")))
