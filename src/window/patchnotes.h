// Where the patch notes come from, and what they may cost. The web engine
// opens no connection of its own: it verifies against its own store, with no
// say for the launcher, and its own fetches have no bound. The page and
// everything it loads come through a scheme of the launcher's own, fetched
// by the launcher's network access (checked against the trust anchors when
// the build has them) from the page's own origin only (scheme, host and
// port), each resource within a cap and the page within another; any other
// request of the page is blocked. Once the page has loaded and the run is
// over, the page rests: discarded behind a picture of itself, so that a
// script that never ends costs no processor while nobody looks; a click, a
// wheel or a key brings it back, loaded anew.
#pragma once

#include <cstdint>

class QWebEngineView;
class QWidget;

// What one resource of the page, and the whole page, may bring.
inline constexpr std::int64_t kMostPatchNotesResourceBytes = 16LL * 1024 * 1024;
inline constexpr std::int64_t kMostPatchNotesBytes = 64LL * 1024 * 1024;

// Before the application object exists: the web engine learns its schemes
// only then.
void RegisterPatchNotesScheme();

// Starts loading patchNotesUrl into the view, as above. What that needs
// belongs to `owner`, which must outlive the view's page (the window, whose
// widgets go before its other children).
void LoadPatchNotes(QWebEngineView& view, QWidget& owner);

// Puts the shown page to rest, as above; nothing when the view is hidden
// (a failed connection hid it) or already rests.
void RestPatchNotes(QWebEngineView& view);
