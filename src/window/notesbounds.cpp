/*
 * Rewrites a page of HTML in one forward pass, without building a tree. Run copies text up to each
 * "<" and hands the markup there to Markup, which writes the tag or drops it and says where to go
 * on. Elements that were opened wait on a stack, dropped ones too, so that a close tag finds its
 * own partner; Pop takes them off and writes closes for the kept ones only. Whatever is still open
 * at the end is popped the same way, so the output is balanced even when the input stops early.
 */
#include "window/notesbounds.h"

#include <vector>

namespace {

bool IsVoid(const QString& name) {
    static const char* const kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                        "input", "link", "meta", "param", "source", "track", "wbr"};
    for (const char* element : kVoid) {
        if (name == QLatin1String(element)) {
            return true;
        }
    }
    return false;
}

// Its contents are text to the parser, never elements.
bool IsRawText(const QString& name) {
    return name == QLatin1String("script") || name == QLatin1String("style") ||
           name == QLatin1String("textarea") || name == QLatin1String("title");
}

bool IsTablePart(const QString& name) {
    static const char* const kParts[] = {"tr",    "td",    "th",      "thead",
                                         "tbody", "tfoot", "caption", "colgroup"};
    for (const char* part : kParts) {
        if (name == QLatin1String(part)) {
            return true;
        }
    }
    return false;
}

// An element of this name ends an open one of that name, as the parser has
// it: a list item ends the item before it, a cell the cell before it.
bool EndsOpen(const QString& opening, const QString& open) {
    // Matches in all four combinations, so a "td" ends an open "th" as well as an open "td".
    const auto either = [&](const char* a, const char* b) {
        return (opening == QLatin1String(a) || opening == QLatin1String(b)) &&
               (open == QLatin1String(a) || open == QLatin1String(b));
    };
    return either("td", "th") || either("dt", "dd") ||
           (opening == open && (open == QLatin1String("p") || open == QLatin1String("li") ||
                                open == QLatin1String("tr") || open == QLatin1String("option")));
}

// A close looks no further down the open elements than this for its own.
constexpr int kCloseReach = 64;

class Bounder {
public:
    // Holds `html` by reference, so the string must outlive the Bounder; the bounds are copied.
    Bounder(const QString& html, const NotesBounds& bounds) : html_(html), bounds_(bounds) {
        out_.reserve(html.size());
    }

    QString Run() {
        const int n = html_.size();
        int at = 0;
        while (at < n && !ended_) {
            const int lt = html_.indexOf(QLatin1Char('<'), at);
            if (lt < 0) {
                out_ += html_.midRef(at);
                break;
            }
            out_ += html_.midRef(at, lt - at);
            // Markup returns a position past `lt`, which is what makes this loop end.
            at = Markup(lt);
        }
        while (!open_.empty()) {
            Pop();
        }
        return out_;
    }

private:
    struct Open {
        QString name;
        // Whether the open tag was written; Pop writes a close tag only if so.
        bool kept;
    };

    // The markup at `lt`, as it stays; where the text goes on after it.
    int Markup(int lt) {
        const int n = html_.size();
        if (html_.midRef(lt, 4) == QLatin1String("<!--")) {
            // A comment is copied whole, so a "<" within it opens nothing. One that is never
            // closed takes the rest of the page.
            const int close = html_.indexOf(QLatin1String("-->"), lt + 4);
            const int end = close < 0 ? n : close + 3;
            out_ += html_.midRef(lt, end - lt);
            return end;
        }
        int k = lt + 1;
        const bool closing = k < n && html_[k] == QLatin1Char('/');
        if (closing) {
            ++k;
        }
        const int nameStart = k;
        while (k < n && (html_[k].isLetterOrNumber() || html_[k] == QLatin1Char('-'))) {
            ++k;
        }
        const bool declaration = !closing && k < n && k == nameStart &&
                                 (html_[k] == QLatin1Char('!') || html_[k] == QLatin1Char('?'));
        // No name follows, as in "a < b" or "</>". Only the "<" is escaped, and the scan resumes
        // right behind it, so the characters after it are handled as ordinary text.
        if (k == nameStart && !declaration) {
            out_ += QLatin1String("&lt;"); // a "<" of the text
            return lt + 1;
        }
        // The tag ends at the first ">" outside a quoted value.
        QChar quote;
        // A ">" inside quotes does not count: in <a title="x>y"> the tag ends at the second one.
        // Afterwards `end` is one past the ">", or the end of the page if there is none.
        int end = k;
        for (; end < n; ++end) {
            const QChar c = html_[end];
            if (!quote.isNull()) {
                if (c == quote) {
                    quote = QChar();
                }
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
            } else if (c == QLatin1Char('>')) {
                break;
            }
        }
        end = end < n ? end + 1 : n;
        const QStringRef tag = html_.midRef(lt, end - lt);
        if (declaration) {
            out_ += tag;
            return end;
        }
        // Lower case, because the name lists and the stack are compared exactly; <TD> and </td>
        // must meet.
        const QString name = html_.mid(nameStart, k - nameStart).toLower();
        if (closing) {
            Close(name);
            return end;
        }
        // Looks at the innermost element only and repeats while that one is ended. Without it, a
        // list of unclosed items would go one level deeper with each item and soon use up the
        // nesting bound.
        while (!open_.empty() && EndsOpen(name, open_.back().name)) {
            Pop();
        }
        // A new row also ends a cell left open in the row before. With table, tr, td open, a <tr>
        // writes </td></tr> first and so becomes a sibling of the old row.
        if (name == QLatin1String("tr")) {
            while (!open_.empty() && (open_.back().name == QLatin1String("td") ||
                                      open_.back().name == QLatin1String("th"))) {
                Pop();
            }
            if (!open_.empty() && open_.back().name == QLatin1String("tr")) {
                Pop();
            }
        }
        const bool table = name == QLatin1String("table");
        // Counts kept ancestors only. With the default of 64, an element inside 64 kept ones is
        // dropped, but its text is still copied by Run.
        bool kept = kept_ < bounds_.mostNesting;
        if (table) {
            kept = kept && tableKept_ < bounds_.mostTableNesting && tables_ < bounds_.mostTables;
        } else if (IsTablePart(name)) {
            // A row or cell stays only if the innermost open table does; otherwise the parts of a
            // dropped table would land in whatever encloses it.
            kept = kept && !tableOpen_.empty() && tableOpen_.back();
        }
        // Only what the view is given costs it: the page ends at the most
        // elements.
        if (kept && ++elements_ > bounds_.mostElements) {
            ended_ = true;
            return n;
        }
        const bool selfClosed = tag.endsWith(QLatin1String("/>"));
        // These have no close tag to wait for, so they must not go on the stack, where they would
        // count as nesting for everything after them.
        if (IsVoid(name) || selfClosed) {
            if (kept) {
                out_ += tag;
            }
            return end;
        }
        if (kept) {
            out_ += tag;
        }
        // Handled here in full, close tag included, so it is never pushed. A "<b>" inside a script
        // is skipped over rather than counted as an element.
        if (IsRawText(name)) {
            // Its text as it stands, up to its own close; or none of it.
            int close = end;
            while ((close = html_.indexOf(QLatin1String("</"), close)) >= 0 &&
                   html_.midRef(close + 2, name.size()).compare(name, Qt::CaseInsensitive) != 0) {
                close += 2;
            }
            const int stop = close < 0 ? n : close;
            if (kept) {
                out_ += html_.midRef(end, stop - end);
                out_ += QLatin1String("</") + name + QLatin1Char('>');
            }
            const int after = close < 0 ? n : html_.indexOf(QLatin1Char('>'), close);
            return after < 0 ? n : after + 1;
        }
        // Pushed even when dropped, so that its later close tag is matched to it and not to a kept
        // element of the same name further out.
        open_.push_back(Open{name, kept});
        if (kept) {
            ++kept_;
        }
        if (table) {
            tableOpen_.push_back(kept);
            if (kept) {
                ++tableKept_;
                ++tables_;
            }
        }
        return end;
    }

    void Close(const QString& name) {
        const int size = static_cast<int>(open_.size());
        // Closing an outer element closes those inside it first: with div, b, i open, </b> writes
        // </i></b>. The reach limits the work of one close tag, since dropped elements can make
        // the stack far deeper than the nesting bound; with 70 open, indexes 69 down to 6 are
        // tried.
        for (int i = size - 1; i >= 0 && i >= size - kCloseReach; --i) {
            if (open_[static_cast<std::size_t>(i)].name == name) {
                while (static_cast<int>(open_.size()) > i) {
                    Pop();
                }
                return;
            }
        }
        // A close of nothing open (or of something far below): left out.
    }

    void Pop() {
        // A copy, since the entry is gone after pop_back but its name is still needed.
        const Open open = open_.back();
        open_.pop_back();
        if (open.kept) {
            --kept_;
            out_ += QLatin1String("</") + open.name + QLatin1Char('>');
        }
        // tableOpen_ has one entry for each "table" on open_, in the same order, so both must
        // shrink together.
        if (open.name == QLatin1String("table")) {
            if (tableOpen_.back()) {
                --tableKept_;
            }
            tableOpen_.pop_back();
        }
    }

    const QString& html_;
    const NotesBounds bounds_;
    QString out_;
    std::vector<Open> open_;
    std::vector<bool> tableOpen_; // whether each open table is kept
    int kept_ = 0;
    int tableKept_ = 0;
    // Unlike kept_ and tableKept_, which fall again in Pop, this and elements_ only grow: they are
    // totals for the page.
    int tables_ = 0;
    int elements_ = 0;
    bool ended_ = false;
};

} // namespace

QString BoundedNotesHtml(const QString& html, const NotesBounds& bounds) {
    return Bounder(html, bounds).Run();
}
