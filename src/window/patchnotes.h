// The patch notes' view, and where the notes come from and what they may
// cost. The page and everything it loads are fetched by the launcher's own
// network access (checked against the trust anchors when the build has
// them) from the page's own origin only (scheme, host and port), each
// resource within a cap and the page within another; any other request of
// the page is blocked. Two views, chosen by the build: the web engine's,
// which opens no connection of its own (its requests come through a scheme
// of the launcher's) and rests once the run is over (discarded behind a
// picture of itself, so that a script that never ends costs no processor
// while nobody looks; a click, a wheel or a key brings it back, loaded
// anew); and, where there is no web engine (MinGW on Windows), a rich-text
// view of the same page with its images, whose links open in the player's
// browser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;

// What one resource of the page, and the whole page, may bring.
inline constexpr std::int64_t kMostPatchNotesResourceBytes = 16LL * 1024 * 1024;
inline constexpr std::int64_t kMostPatchNotesBytes = 64LL * 1024 * 1024;

class PatchNotesView {
public:
    virtual ~PatchNotesView() = default;
    // The view's widget, hidden until the window shows it.
    virtual QWidget* Widget() const = 0;
    // Starts loading patchNotesUrl; `loaded` hears once whether it loaded.
    // What that needs belongs to `owner`, which must outlive the widget
    // (the window, whose widgets go before its other children).
    virtual void Load(QWidget& owner, std::function<void(bool ok)> loaded) = 0;
    // Puts the shown page to rest; nothing when the view is hidden (a failed
    // connection hid it) or already rests.
    virtual void Rest() = 0;
};

// The build's view, a child of parent.
std::unique_ptr<PatchNotesView> MakePatchNotesView(QWidget* parent);

// Before the application object exists: the web engine learns its schemes
// and its renderer only then. Nothing for the rich-text view.
void PreparePatchNotes();
