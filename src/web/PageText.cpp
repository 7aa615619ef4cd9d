#include "web/PageText.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The markers the expansion replaces by plain text, before the translation.
constexpr std::string_view knownMarkers[] = { "@STATUSNO@", "<!-- connects -->", "<!-- sessions -->", "<!-- statistics -->",
    "<!-- store -->", "<!-- writers -->", "<!-- config -->", "<!-- directory -->", "<head>", "href=\"/default.css\"", "<body>",
    "</body>", "@AUTHOR@", "@AUTHORHOME@", "@CD@", "@CONFIGDIR@/", "@HTTPDIR@/", "<!-- logo -->", "@LANGUAGE@", "@COUNTRY@",
    "@LOCALES@", "@SERVER@", "@PORT@", "@PRODUCT@", "@PROJECTHOME@", "@StringBufferExisting@", "@StringBufferNo@",
    "@VERSION@" };
constexpr int knownCount = static_cast<int>(std::size(knownMarkers));
static_assert(knownCount <= 64, "a summary has 64 bits");

// Longer markers are looked for across the pieces' borders in the joined text.
constexpr size_t maxWindowMarker = 64;

int knownIndex(std::string_view marker)
{
    for (int i = 0; i < knownCount; ++i)
        if (knownMarkers[i] == marker)
            return i;
    return -1;
}

size_t findIn(std::string_view text, std::string_view marker, size_t from)
{
    if (from >= text.size())
        return std::string_view::npos;
    const void* at = ::memmem(text.data() + from, text.size() - from, marker.data(), marker.size());
    return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

} // namespace

PageText::Summary PageText::summarize(std::string_view text)
{
    // One pass: every marker starts with one of a few bytes, each with its list of markers.
    static const auto byFirst = [] {
        std::array<std::vector<int>, 256> table;
        for (int k = 0; k < knownCount; ++k)
            table[static_cast<unsigned char>(knownMarkers[k][0])].push_back(k);
        return table;
    }();
    Summary summary = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const std::vector<int>& candidates = byFirst[static_cast<unsigned char>(text[i])];
        if (candidates.empty())
            continue;
        std::string_view rest = text.substr(i);
        for (int k : candidates)
            if (rest.starts_with(knownMarkers[k]))
                summary |= Summary(1) << k;
    }
    return summary;
}

PageText::PageText(const String& text)
    : PageText(std::make_shared<const String>(text), summarize(text.view()))
{
}

PageText::PageText(std::shared_ptr<const String> text, Summary summary)
{
    if (text && !text->isEmpty())
        m_pieces.push_back({ text, 0, text->length(), summary });
}

bool PageText::mayHold(const Piece& piece, int marker) const
{
    return marker < 0 || (piece.summary & (Summary(1) << marker)) != 0;
}

bool PageText::straddled(std::string_view marker) const
{
    if (marker.size() < 2 || m_pieces.size() < 2)
        return false;
    if (marker.size() > maxWindowMarker)
        return true;
    // A marker across a border has two neighbouring bytes of its own on either side of it.
    std::array<bool, 256> second {};
    for (size_t i = 1; i < marker.size(); ++i)
        second[static_cast<unsigned char>(marker[i])] = true;
    size_t need = marker.size() - 1;
    char window[2 * maxWindowMarker];
    for (size_t j = 1; j < m_pieces.size(); ++j) {
        char before = m_pieces[j - 1].view().back();
        char after = m_pieces[j].view().front();
        if (!second[static_cast<unsigned char>(after)])
            continue;
        bool pair = false;
        for (size_t i = 1; i < marker.size() && !pair; ++i)
            pair = marker[i - 1] == before && marker[i] == after;
        if (!pair)
            continue;
        size_t left = 0;
        for (size_t k = j; k-- > 0 && left < need;) {
            std::string_view v = m_pieces[k].view();
            size_t take = std::min(v.size(), need - left);
            std::memcpy(window + need - left - take, v.data() + v.size() - take, take);
            left += take;
        }
        size_t right = 0;
        for (size_t k = j; k < m_pieces.size() && right < need; ++k) {
            std::string_view v = m_pieces[k].view();
            size_t take = std::min(v.size(), need - right);
            std::memcpy(window + need + right, v.data(), take);
            right += take;
        }
        // Any occurrence in a window this short crosses the border.
        if (findIn(std::string_view(window + need - left, left + right), marker, 0) != std::string_view::npos)
            return true;
    }
    return false;
}

void PageText::join()
{
    if (m_pieces.size() < 2)
        return;
    String joined = text();
    Summary summary = summarize(joined.view());
    m_pieces.clear();
    m_pieces.push_back({ std::make_shared<const String>(std::move(joined)), 0, 0, summary });
    m_pieces.back().length = m_pieces.back().owner->length();
}

bool PageText::contains(std::string_view marker) const
{
    if (marker.empty())
        return !m_pieces.empty();
    int known = knownIndex(marker);
    for (const Piece& piece : m_pieces)
        if (mayHold(piece, known) && findIn(piece.view(), marker, 0) != std::string_view::npos)
            return true;
    return straddled(marker);
}

void PageText::replace(std::string_view marker, const String& with)
{
    replace(marker, Shared { std::make_shared<const String>(with), summarize(with.view()) });
}

void PageText::replace(std::string_view marker, const Shared& shared)
{
    const std::shared_ptr<const String>& with = shared.text;
    Summary summary = shared.summary;
    if (marker.empty())
        return;
    // A marker across a border is found where the joined text has it: then it is joined.
    if (straddled(marker))
        join();
    int known = knownIndex(marker);
    std::vector<Piece> out;
    bool changed = false;
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        const Piece& piece = m_pieces[i];
        size_t at = mayHold(piece, known) ? findIn(piece.view(), marker, 0) : std::string_view::npos;
        if (at == std::string_view::npos) {
            if (changed)
                out.push_back(piece);
            continue;
        }
        if (!changed) {
            out.reserve(m_pieces.size() + 8);
            out.assign(m_pieces.begin(), m_pieces.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
        }
        std::string_view v = piece.view();
        size_t from = 0;
        while (at != std::string_view::npos) {
            if (at > from)
                out.push_back({ piece.owner, piece.offset + static_cast<int>(from), static_cast<int>(at - from), piece.summary });
            if (!shared.isEmpty())
                out.push_back({ with, 0, with->length(), summary });
            from = at + marker.size();
            at = findIn(v, marker, from);
        }
        if (from < v.size())
            out.push_back({ piece.owner, piece.offset + static_cast<int>(from), static_cast<int>(v.size() - from), piece.summary });
    }
    if (changed)
        m_pieces = std::move(out);
}

String PageText::text() const
{
    String joined;
    for (const Piece& piece : m_pieces)
        joined.append(piece.view());
    return joined;
}
