#pragma once
// gzip compression of one rotated backup into its ".gz" companion.

#include <atomic>
#include <string>

#include "common/error.hpp"

namespace ostrel::rotatelog {

// Streams `path` through deflate into path + ".gz" (one gzip member, level 6,
// no name, comment or extra field, mtime 0, OS byte 255) with the backup's
// permission bits, owner and group, then removes `path`. The compressed file
// is complete, synced and closed before the backup goes, so a crash at any
// moment leaves at least one whole copy. On failure the backup stays and any
// partial ".gz" is removed. Setting `cancel` abandons the work that way.
Error CompressBackup(const std::string& path, const std::atomic<bool>* cancel = nullptr);

}  // namespace ostrel::rotatelog
