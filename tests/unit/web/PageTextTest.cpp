/*
 * Checks that a page kept in pieces gives the same text as one joined string when markers are
 * replaced step by step. A plain string function serves as the reference, and a helper runs both
 * sides through a list of steps, comparing them after each one. Hand-written cases and seeded
 * random pages feed that helper. The last test covers the summary value that stands for the known
 * markers of a text, and the insertion of a shared text.
 */
#include "web/PageText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Replacing in the joined text, the way the pages were always expanded.
std::string replacedFlat(std::string text, const std::string& marker, const std::string& with)
{
    // The result is built apart from the searched text, so an inserted value is not searched again
    // in the same step. The marker must not be empty: from would then stay where it is and the
    // loop would not end.
    std::string result;
    size_t from = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
        result.append(text, from, at - from).append(with);
        from = at + marker.size();
    }
    return result.append(text, from);
}

struct Step {
    std::string marker;
    std::string with;
};

// The pieces' result and the joined text's, after each step.
void expectSameAsFlat(const std::string& page, const std::vector<Step>& steps, const std::string& label)
{
    PageText pieces { String(page) };
    std::string flat = page;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // Asked before the replacement, while the marker may still be there. A failed ASSERT
        // leaves just this helper, not the test that called it.
        ASSERT_EQ(pieces.contains(s.marker), flat.find(s.marker) != std::string::npos) << label << " step " << i << " " << s.marker;
        pieces.replace(s.marker, String(s.with));
        flat = replacedFlat(flat, s.marker, s.with);
        ASSERT_EQ(pieces.text().str(), flat) << label << " step " << i << " " << s.marker;
    }
}

} // namespace

TEST(PageTextTest, ReplacesAsTheJoinedTextDoes)
{
    struct Case {
        const char* label;
        std::string page;
        std::vector<Step> steps;
    };
    // The steps of a case build on one another. For the two inserted values, "[@A@][@B@]" becomes
    // "[@A@@B@]", "[@PO@B@]", "[@PORT@]" and at last "[1]", so the final marker exists only across
    // borders between pieces.
    const Case cases[] = {
        { "inserted text is replaced by later steps", "<head><body>@PORT@</body>",
            { { "<head>", "<head>\n<meta url=http://@SERVER@:@PORT@>" }, { "@SERVER@", "host" }, { "@PORT@", "12411" } } },
        { "a step does not look into its own value", "a@CD@b@CD@c", { { "@CD@", "@CD@@CD@" }, { "@CD@", "DVD" } } },
        { "a marker across two inserted values", "[@A@][@B@]", { { "][", "" }, { "@A@", "@PO" }, { "@B@", "RT@" }, { "@PORT@", "1" } } },
        { "a marker across a value and the page", "x<!-- w -->PORT@ y", { { "<!-- w -->", "@" }, { "@PORT@", "12411" } } },
        { "a marker across one-byte pieces", "@1@2@3@",
            { { "1", "P" }, { "2", "" }, { "3", "ORT" }, { "@P", "" }, { "@PORT@", "bad" }, { "ORT@", "fine" } } },
        { "an empty value joins its neighbours", "<he<!-- x -->ad>",
            { { "<!-- x -->", "" }, { "<head>", "<head>H" }, { "<head>", "R" } } },
        { "overlapping occurrences go left to right", "@@@@@@", { { "@@", "@" }, { "@@", "x@" }, { "@x", "y" } } },
        { "markers the summaries do not know", "<i18n>a</i18n>", { { "a</i", "b</i" }, { "<i18n>b", "@VERSION@" }, { "@VERSION@", "2" } } },
        { "a marker longer than the window", "ab", { { "a", std::string(70, 'z') }, { std::string(70, 'z') + "b", "!" } } },
        { "nothing to replace", "", { { "@PORT@", "1" }, { "<head>", "x" } } },
    };
    for (const Case& c : cases)
        expectSameAsFlat(c.page, c.steps, c.label);
}

TEST(PageTextTest, RandomPagesAndStepsAsTheJoinedText)
{
    // Few and short tokens, so that markers meet across the borders of the pieces often.
    const std::vector<std::string> tokens { "@", "PORT", "@PORT@", "<", "head>", "<head>", "</body>", "<!-- ", "writers", " -->", "x",
        "@CD@", "href=\"/default.css\"", "\n" };
    const std::vector<std::string> markers { "@PORT@", "<head>", "</body>", "<!-- writers -->", "@CD@", "href=\"/default.css\"", "@",
        "RT@<", "x@" };
    // The fixed seed repeats the same rounds on each run. An extra or reordered draw changes the
    // rounds after it.
    std::mt19937 random(24);
    // Joins 0 to most - 1 tokens, so text(4) may be empty, which tests removal of a marker. most
    // must be at least 1, as it is the divisor.
    auto text = [&](int most) {
        std::string t;
        for (int n = static_cast<int>(random() % static_cast<unsigned>(most)); n > 0; --n)
            t += tokens[random() % tokens.size()];
        return t;
    };
    for (int round = 0; round < 400; ++round) {
        std::vector<Step> steps;
        for (int n = 1 + static_cast<int>(random() % 12); n > 0; --n)
            steps.push_back({ markers[random() % markers.size()], text(4) });
        expectSameAsFlat(text(30), steps, "round " + std::to_string(round));
        // Stops at the first differing round, since the helper's ASSERT cannot end this test.
        if (HasFatalFailure())
            return;
    }
}

TEST(PageTextTest, SummaryNamesTheKnownMarkersOfAText)
{
    EXPECT_EQ(PageText::summarize("plain text, no markers at all"), 0u);
    PageText::Summary port = PageText::summarize("@PORT@");
    EXPECT_NE(port, 0u);
    EXPECT_EQ(PageText::summarize("a @PORT@ b @PORT@"), port);
    // The summary is a set of bits: a second known marker adds to those of the first and takes
    // none away.
    EXPECT_EQ(PageText::summarize("@PORT@<head>") & port, port);
    EXPECT_NE(PageText::summarize("@PORT@<head>"), port);
    // "@AUTHORHOME@" holds "@AUTHOR" but not "@AUTHOR@".
    EXPECT_NE(PageText::summarize("@AUTHORHOME@"), PageText::summarize("@AUTHOR@"));
    // A shared text inserted as a value is replaced in by the later steps, its source untouched.
    auto shared = std::make_shared<const String>("<head>@PORT@");
    PageText page(shared, PageText::summarize(shared->view()));
    // The page goes from "<head>@PORT@" to "<head>1", then "<head>@PORT@1", then "<head>21". The 2
    // comes from the inserted copy of the shared text.
    page.replace("@PORT@", String("1"));
    page.replace("<head>", PageText::Shared { shared, PageText::summarize(shared->view()) });
    page.replace("@PORT@", String("2"));
    EXPECT_EQ(page.text().str(), "<head>21");
    EXPECT_EQ(shared->str(), "<head>@PORT@");
}
