// What the rich-text view is given of a page of notes. Its layout recurses
// through nested elements on the window's thread, and nested tables cost
// twice as much a level: a small page of deep tables would overflow the
// stack or hold a core for minutes before the update even begins. A page of
// notes needs little of either, so deeper nesting, further tables and what
// lies past the most elements are flattened to their text.
#pragma once

#include <QString>

struct NotesBounds {
    int mostNesting = 64;     // elements open at once
    int mostTableNesting = 3; // tables open at once
    int mostTables = 256;     // on the page
    int mostElements = 20000; // given to the view; past this the page ends
};

// The page with every element beyond the bounds left out (its text stays,
// the contents of a script or a style go with it), and every element that
// stays closed.
QString BoundedNotesHtml(const QString& html, const NotesBounds& bounds = NotesBounds());
