#pragma once
// The steps every backend takes to put its definition file (unit, init
// script, job file) on disk. The file is run or read by root, so nothing that
// already stands at its path may be replaced, followed or written through.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace ostrel::servicemgr {

// Refuses with "Init already exists: <path>" when anything stands at `path`.
// A dangling symbolic link counts too: creating through it would write the
// file wherever the link points.
Error RefuseIfPresent(const std::string& path);

// Creates `path` with `mode` (less the creation mask) for writing, or fails
// with "open <path>: <reason>". Whatever appeared at the path since
// RefuseIfPresent, a symbolic link included, makes the creation fail instead
// of being written through.
Result<UniqueFd> CreateExclusively(const std::string& path, mode_t mode);

// Writes all of `content`, or fails with "write <path>: <reason>".
Error WriteContent(int fd, std::string_view content, const std::string& path);

}  // namespace ostrel::servicemgr
