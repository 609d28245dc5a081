// POSIX side of the path convention: "\" inside the launcher, "/" for the
// system. Only the platform layer includes this.
#pragma once

#include <algorithm>
#include <string>

inline std::string ToNativePath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

inline std::string FromNativePath(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}
