// Symbolic links for the tests that need them. Windows lets an ordinary
// user make them only in developer mode, and Wine makes none at all (it
// reports success and leaves nothing): there, such tests are skipped, and
// say why.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>

#include "support/tempdir.h"

enum class LinkTo { File, Folder };

// A link at `link` (a system path) to `target`; true when one is there.
inline bool MakeLink(const std::string& target, const std::string& link, LinkTo kind) {
#ifdef _WIN32
    const DWORD flags = (kind == LinkTo::Folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    std::wstring wideTarget = FsPath(target).wstring();
    for (wchar_t& c : wideTarget) {
        c = c == L'/' ? L'\\' : c;
    }
    CreateSymbolicLinkW(FsPath(link).wstring().c_str(), wideTarget.c_str(), flags);
    const DWORD attributes = GetFileAttributesW(FsPath(link).wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    std::error_code error;
    if (kind == LinkTo::Folder) {
        std::filesystem::create_directory_symlink(target, link, error);
    } else {
        std::filesystem::create_symlink(target, link, error);
    }
    return !error;
#endif
}

// Whether this system makes symbolic links, tried once.
inline bool LinksWork() {
    static const bool work = [] {
        TempDir dir;
        dir.Write("target", "x");
        return MakeLink(dir.Native("target"), dir.Native("link"), LinkTo::File);
    }();
    return work;
}

#define REQUIRE_LINKS()                                                                            \
    do {                                                                                           \
        if (!LinksWork()) {                                                                        \
            GTEST_SKIP() << "this system makes no symbolic links (Wine; Windows outside "          \
                            "developer mode)";                                                     \
        }                                                                                          \
    } while (false)
