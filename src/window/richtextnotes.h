// The patch notes as rich text, for a build without the web engine: the page
// and its images, fetched by the launcher's network access from the page's
// own origin within the caps of patchnotes.h; no script, no style sheet of
// the server's, nothing read from the disk. A link opens in the player's
// browser (http and https only). The view's load has ended, for `loaded`,
// once the page and every image it names have come or failed.
#pragma once

#include <memory>

#include "window/patchnotes.h"

// Built on every system (and tested where the web engine is the build's).
std::unique_ptr<PatchNotesView> MakeRichTextPatchNotesView(QWidget* parent);

// An image may decode to no more pixels than this (a small file can claim a
// huge picture).
inline constexpr long long kMostPatchNotesImagePixels = 16LL * 1024 * 1024;
// And all of a page's images together no more than this (128 MiB decoded):
// a few screens of pictures, which is what a page of notes shows.
inline constexpr long long kMostPatchNotesPagePixels = 32LL * 1024 * 1024;
