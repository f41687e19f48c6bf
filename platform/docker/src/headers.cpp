// Compiles every public header on its own.
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/container.hpp"
