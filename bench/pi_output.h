// The text the pi peers write, the same as kalvex's: the first digit, ".", then the rest of the
// `keep` digits of `digits`, with no newline.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes the text to path; false (with the reason on stderr) when the file cannot be written.
inline bool write_pi_text(const char *path, const char *digits, size_t keep) {
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        return false;
    }
    bool ok = std::fwrite(digits, 1, 1, f) == 1 && std::fwrite(".", 1, 1, f) == 1 &&
              std::fwrite(digits + 1, 1, keep - 1, f) == keep - 1;
    if (std::fclose(f) != 0 || !ok) {
        std::perror(path);
        return false;
    }
    return true;
}
