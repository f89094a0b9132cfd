#pragma once
// Whole files: read at once, and replaced at once.
//
// Replacing a file whole: the data goes to a hidden temporary file beside the
// target (".<name>.tmp-XXXXXX"), gets its mode, is synced to disk and is then
// renamed over the target, so a reader sees either the old file or the new
// one, never a part. On any failure the temporary file is removed and the
// target is left as it was.
#include <sys/types.h>

#include <string>

#include "internal/utils/result.hpp"

namespace utils {

// Which file a failure text names: "<op> <file>: <strerror>", where <op> is
// one of open, chmod, write, sync, close, rename.
enum class AtomicWriteNames {
  kTarget,  // the target path
  kTemp,    // the temporary file (its template for a failed open)
};

struct AtomicWriteOptions {
  mode_t mode = 0600;
  AtomicWriteNames names = AtomicWriteNames::kTarget;
};

// ReadWholeFile: the file's bytes; fails with "open <path>: <strerror>" or
// "read <path>: <strerror>".
Result<std::string> ReadWholeFile(const std::string& path);

Status WriteFileAtomically(const std::string& path, const std::string& data, AtomicWriteOptions options = {});

}  // namespace utils
