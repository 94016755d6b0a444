// Completes the process environment from an environment file at start-up, before the event
// loop and any other thread exist, so changing the environment here is safe.
#pragma once

#include <string>

#include "core/error.hpp"

namespace murlow::config {

// Completes the environment from the file at `path`: KEY=value lines, "#" comments, an
// optional "export " prefix, quoted or unquoted values. A missing file is no error. The file
// is applied only when all of it parses, and never overrides a variable the process already
// has, even an empty one.
core::Result<void> LoadEnv(const std::string& path);

}  // namespace murlow::config
