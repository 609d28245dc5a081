// Where the patch notes come from. With no trust anchors compiled in the web
// view loads the page itself and the system's store decides, as for any
// page. With anchors the page must follow the update server's rule, and the
// web engine verifies against its own store, with no say for the launcher
// when a chain passes there: so the engine opens no connection at all. The
// page and everything it loads from its server come through a scheme of the
// launcher's own, fetched by the launcher's network access over https and
// checked against the anchors; any other http or https request of the page
// is blocked.
#pragma once

class QWebEngineView;
class QWidget;

// Before the application object exists: the web engine learns its schemes
// only then.
void RegisterPatchNotesScheme();

// Starts loading patchNotesUrl into the view, in one of the two ways above.
// What the second way needs belongs to `owner`, which must outlive the view's
// page (the window, whose widgets go before its other children).
void LoadPatchNotes(QWebEngineView& view, QWidget& owner);
