// The patch notes of a build without the web engine: rich text.
#include "window/patchnotes.h"

#include "window/richtextnotes.h"

std::unique_ptr<PatchNotesView> MakePatchNotesView(QWidget* parent) {
    return MakeRichTextPatchNotesView(parent);
}

void PreparePatchNotes() {}
