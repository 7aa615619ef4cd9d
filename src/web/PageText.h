#pragma once
// A page while its markers are replaced: a list of pieces, each a part of a shared text (a cached
// file or an inserted value) with a summary of the markers it may hold. A replacement looks only
// into the pieces that may hold its marker, so the unchanged text of a page is not searched again
// for every marker; what it makes is what replacing in the joined text makes, marker for marker.

#include "core/String.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class PageText {
public:
    // Bit i is set when the i-th of the known markers occurs in the text; a marker that is not
    // known is looked for in every piece.
    using Summary = std::uint64_t;
    static Summary summarize(std::string_view text);

    // A shared text with its summary; empty for a missing text.
    struct Shared {
        std::shared_ptr<const String> text;
        Summary summary = 0;
        bool isEmpty() const { return !text || text->isEmpty(); }
    };

    // A text whose summary is worked out here.
    explicit PageText(const String& text);
    // A shared text with its summary (of summarize).
    PageText(std::shared_ptr<const String> text, Summary summary);

    explicit PageText(const Shared& text) : PageText(text.text, text.summary) {}

    // Whether marker occurs in the joined text.
    bool contains(std::string_view marker) const;
    // Every marker in the joined text replaced by with, left to right, as String replacing does.
    void replace(std::string_view marker, const String& with);
    void replace(std::string_view marker, const Shared& with);
    // The joined text.
    String text() const;

private:
    struct Piece {
        std::shared_ptr<const String> owner;
        int offset;
        int length;
        Summary summary;
        std::string_view view() const { return owner->view().substr(static_cast<size_t>(offset), static_cast<size_t>(length)); }
    };

    bool mayHold(const Piece& piece, int marker) const;
    bool straddled(std::string_view marker) const;
    void join();

    std::vector<Piece> m_pieces;
};
