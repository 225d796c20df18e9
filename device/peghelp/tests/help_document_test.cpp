// The help viewer's reading of help files: topics found by anchor, a topic's HTML as paragraphs of
// runs, its text and references.
#include "device/peghelp/help_document.h"

#include <gtest/gtest.h>

using namespace kv::help;

namespace {

// Checks the help viewer's reading from raw text to page: a topic is cut out of a sample file by
// its anchor, its HTML is parsed into paragraphs and runs, and encoded bytes and reference strings
// are decoded. The sample holds three topics, each opened by a mark comment, the last in capitals
// so that matching must ignore case. The first two tests share it, so changing it can shift the
// paragraph and run indexes they expect.
const std::u16string kFile = u"<html><head><title>Kestovar</title><style>p{}</style></head><body>\n"
                             u"<!-- PegHelp --><h1><a name=\"first\"></a>Сохранение</h1><p>Первый раздел.</p>\n"
                             u"<!-- PegHelp --><h2 id=\"second\">Восстановление</h2>\n"
                             u"<p>См. <a href=\"#first\">сохранение</a> &amp; <b>жирный</b>&nbsp;текст.</p>\n"
                             u"<ul><li>один</li><li>два<br>строка</li></ul><ol><li>раз</li><li>два</li></ol>\n"
                             u"<script>alert('x')</script>\n"
                             u"<!--PEGHELP--><p><a name=\"third\">Третий</a> &#1046;&#x416;</p></body></html>";

std::u16string TopicOf(const std::u16string& anchor) {
    std::u16string topic;
    return FindTopic(kFile, anchor, &topic) ? topic : u"(none)";
}

TEST(HelpDocument, TopicsAreFoundByAnchor) {
    EXPECT_NE(TopicOf(u"first").find(u"Первый раздел"), std::u16string::npos);
    EXPECT_EQ(TopicOf(u"first").find(u"Восстановление"), std::u16string::npos);
    EXPECT_NE(TopicOf(u"second").find(u"Восстановление"), std::u16string::npos);
    EXPECT_NE(TopicOf(u"third").find(u"Третий"), std::u16string::npos);
    EXPECT_NE(TopicOf(u"").find(u"Сохранение"), std::u16string::npos); // no anchor: the first topic
    EXPECT_EQ(TopicOf(u"missing"), u"(none)");
    EXPECT_EQ(TopicOf(u"Second"), u"(none)"); // anchors keep their case

    // A file without marks is one topic.
    std::u16string topic;
    // The unquoted id must count as an anchor too, and an unknown anchor must fail even with just
    // one topic to choose from.
    EXPECT_TRUE(FindTopic(u"<p id=a>x</p>", u"a", &topic));
    EXPECT_FALSE(FindTopic(u"<p id=a>x</p>", u"b", &topic));
}

std::u16string TextOf(const Paragraph& p) {
    std::u16string text;
    for (const kv::help::Run& r : p.runs) text += r.text;
    return text;
}

TEST(HelpDocument, HtmlBecomesParagraphsOfRuns) {
    std::u16string topic;
    ASSERT_TRUE(FindTopic(kFile, u"second", &topic));
    const Page page = ParseHtml(u"<title>Kestovar</title>" + topic);
    EXPECT_EQ(page.title, u"Kestovar");
    // The br inside the second bullet starts a Paragraph, not another Bullet, and the script's
    // text yields nothing. The exact count also proves that the topic ends at the capitalised
    // mark.
    struct Expected {
        Block kind;
        std::u16string text;
    } expected[] = {
        {Block::Heading2, u"Восстановление"},
        {Block::Paragraph, u"См. сохранение & жирный\u00A0текст."},
        {Block::Bullet, u"один"},
        {Block::Bullet, u"два"},
        {Block::Paragraph, u"строка"},
        {Block::Numbered, u"раз"},
        {Block::Numbered, u"два"},
    };
    ASSERT_EQ(page.paragraphs.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(page.paragraphs[i].kind, expected[i].kind);
        EXPECT_EQ(TextOf(page.paragraphs[i]), expected[i].text);
    }
    EXPECT_EQ(page.paragraphs[0].anchors, std::vector<std::u16string>{u"second"});
    EXPECT_TRUE(page.paragraphs[0].runs[0].bold);
    EXPECT_EQ(page.paragraphs[6].number, 2);
    const std::vector<kv::help::Run>& linkRuns = page.paragraphs[1].runs;
    // Run 0 is the text before the link and run 2 the text between link and bold, so reading run 3
    // needs at least four.
    ASSERT_GE(linkRuns.size(), 4u);
    EXPECT_EQ(linkRuns[1].text, u"сохранение");
    EXPECT_EQ(linkRuns[1].link, u"#first");
    EXPECT_EQ(linkRuns[3].text, u"жирный");
    EXPECT_TRUE(linkRuns[3].bold);

    // Decimal 1046 and hexadecimal 416 are the same letter. An unknown entity and a bare ampersand
    // stay as typed, while D800, half of a surrogate pair, becomes U+FFFD.
    const Page third = ParseHtml(u"<p>&#1046;&#x416; &bogus; &#xD800; a&b</p>");
    ASSERT_EQ(third.paragraphs.size(), 1u);
    EXPECT_EQ(TextOf(third.paragraphs[0]), u"ЖЖ &bogus; \uFFFD a&b");
}

TEST(HelpDocument, TextAndReferences) {
    // The bytes alone decide the encoding. In the last case D1 opens a two-byte UTF-8 sequence
    // that EF can't continue, so the text has to be read as code page 1251.
    struct Case {
        const char* what;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"UTF-8", "Справка", u"Справка"},
        {"UTF-8 with its mark", "\xEF\xBB\xBFок", u"ок"},
        {"UTF-16 with its mark", std::string("\xFF\xFE\x1F\x04\x40\x04", 6), u"Пр"},
        {"code page 1251", "\xD1\xEF\xF0\xE0\xE2\xEA\xE0 \xA8\xB8", u"Справка Ёё"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DecodeText(c.bytes), c.text);
    }

    const Reference r = ParseReference(u" \"kestovar_all.htp#kestovar_manual_backup\" ");
    EXPECT_EQ(r.file, u"kestovar_all.htp");
    EXPECT_EQ(r.anchor, u"kestovar_manual_backup");
    EXPECT_EQ(ParseReference(u"#x").file, u"");
    EXPECT_EQ(ParseReference(u"kestovar.htc").anchor, u"");

    Reference target;
    // A redirect is a text holding just a reference; white space and line ends around it are
    // ignored.
    EXPECT_TRUE(IsRedirect(u"  kestovar_all.htp#contents\r\n", &target));
    EXPECT_EQ(target.file, u"kestovar_all.htp");
    EXPECT_EQ(target.anchor, u"contents");
    EXPECT_FALSE(IsRedirect(u"<html><p>Содержание</p></html>", &target));
}

} // namespace
