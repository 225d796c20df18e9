// Reading a help file: its bytes decoded (UTF-8 or code page 1251), its topics found by anchor,
// and a topic's HTML turned into paragraphs of styled runs.
#include "device/peghelp/help_document.h"

#include <algorithm>
#include <cstring>

namespace kv::help {

namespace {

// Code page 1251, 0x80..0xFF.
const char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C,
    0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459, 0x203A,
    0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9,
    0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Strict on purpose: DecodeText takes a false result to mean the bytes are in code page 1251, so
// one malformed sequence rejects the whole input. On failure `out` may hold the part already
// decoded.
bool DecodeUtf8(std::string_view bytes, std::u16string* out) {
    out->clear();
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        uint32_t code = 0;
        size_t extra = 0;
        if (b < 0x80) code = b;
        else if ((b & 0xE0) == 0xC0) code = b & 0x1F, extra = 1;
        else if ((b & 0xF0) == 0xE0) code = b & 0x0F, extra = 2;
        else if ((b & 0xF8) == 0xF0) code = b & 0x07, extra = 3;
        else return false;
        // The last continuation byte sits at i + extra, so that index must lie inside the input. A
        // sequence cut off by the end of the file is refused here, before the loop reads its
        // bytes.
        if (i + extra >= bytes.size() && extra > 0) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: D0 9F starts as 0x10, becomes 0x400 after the
            // shift, then 0x41F, the letter П.
            code = code << 6 | (c & 0x3F);
        }
        // The smallest code each length may carry, indexed by the number of continuation bytes. C0
        // 80 decodes to 0, which is below 0x80, so this overlong form is refused, as are surrogate
        // codes and anything past U+10FFFF.
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code >= 0x10000) {
            // Codes beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
            // top bits give D83D and low ten bits DE00.
            code -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(code));
        }
        i += extra + 1;
    }
    return true;
}

// Folds ASCII letters, the Russian capitals 0x0410..0x042F and Ё, which lies outside that run and
// needs its own case. Other characters pass unchanged. One unit in gives one unit out, and
// TopicMarks depends on that.
char16_t Lower(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
    if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);
    if (c == 0x0401) return 0x0451;
    return c;
}

std::u16string LowerText(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) c = Lower(c);
    return out;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

// The result is a view into the caller's text, so that text must outlive it.
std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The places where topics begin: after each "<!-- PegHelp -->" (spaces and case may vary).
std::vector<size_t> TopicMarks(const std::u16string& html, std::vector<size_t>* markStarts) {
    std::vector<size_t> ends;
    // Lowering keeps the length, so positions found in this copy are equally valid in `html`,
    // which FindTopic cuts with them.
    const std::u16string lower = LowerText(html);
    for (size_t at = lower.find(u"<!--"); at != std::u16string::npos; at = lower.find(u"<!--", at + 4)) {
        const size_t close = lower.find(u"-->", at + 4);
        // An unclosed comment ends the search, keeping the marks found so far.
        if (close == std::u16string::npos) break;
        if (Trim(std::u16string_view(lower).substr(at + 4, close - at - 4)) == u"peghelp") {
            // Both lists grow together: entry i of each describes the same mark, its first
            // character here and the position just past "-->" in `ends`.
            markStarts->push_back(at);
            ends.push_back(close + 3);
        }
    }
    return ends;
}

// The value of an attribute in a tag's text ("a name=\"x\" href=y"), or nothing.
bool Attribute(std::u16string_view tag, std::u16string_view name, std::u16string* value) {
    // `tag` is the text between the angle brackets, without a leading slash when the caller has
    // stripped it. `name` must be given in lower case, since the attribute names read here are
    // lowered before comparing.
    size_t i = 0;
    while (i < tag.size() && !IsSpace(tag[i])) ++i; // the tag's name
    while (i < tag.size()) {
        while (i < tag.size() && (IsSpace(tag[i]) || tag[i] == u'/')) ++i;
        const size_t nameStart = i;
        while (i < tag.size() && !IsSpace(tag[i]) && tag[i] != u'=' && tag[i] != u'/') ++i;
        const std::u16string attr = LowerText(tag.substr(nameStart, i - nameStart));
        while (i < tag.size() && IsSpace(tag[i])) ++i;
        // Stays empty for an attribute without "=", which therefore still counts as present.
        std::u16string v;
        if (i < tag.size() && tag[i] == u'=') {
            ++i;
            while (i < tag.size() && IsSpace(tag[i])) ++i;
            if (i < tag.size() && (tag[i] == u'"' || tag[i] == u'\'')) {
                const char16_t quote = tag[i++];
                const size_t end = tag.find(quote, i);
                // A missing closing quote makes the value run to the end of the tag, and the scan
                // then stops there.
                v = tag.substr(i, end == std::u16string_view::npos ? std::u16string_view::npos : end - i);
                i = end == std::u16string_view::npos ? tag.size() : end + 1;
            } else {
                // An unquoted value ends at white space and not at a slash, so href=dir/page.htp
                // is kept whole.
                const size_t start = i;
                while (i < tag.size() && !IsSpace(tag[i])) ++i;
                v = tag.substr(start, i - start);
            }
        }
        // No name could be read, either at the end of the tag or at a stray "=". Leaving here also
        // guarantees that the loop ends, as a round that goes on has consumed at least one
        // character.
        if (attr.empty()) break;
        if (attr == name) {
            *value = v;
            return true;
        }
    }
    return false;
}

// Anchors are compared exactly, case included. FindTopic handles an empty anchor itself and
// doesn't ask here.
bool HasAnchor(std::u16string_view html, const std::u16string& anchor) {
    for (size_t at = html.find(u'<'); at != std::u16string_view::npos; at = html.find(u'<', at + 1)) {
        const size_t close = html.find(u'>', at);
        if (close == std::u16string_view::npos) break;
        const std::u16string_view tag = html.substr(at + 1, close - at - 1);
        std::u16string value;
        if ((Attribute(tag, u"name", &value) || Attribute(tag, u"id", &value)) && value == anchor) return true;
    }
    return false;
}

void AppendCodePoint(std::u16string* out, uint32_t code) {
    // Zero, surrogate codes and values past U+10FFFF become the replacement character, so a
    // numeric reference can't put a terminator or half a pair into the text.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code >= 0x10000) {
        code -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
        out->push_back(static_cast<char16_t>(code));
    }
}

// "&amp;" and its kin at `at`; the text it stands for, and how much of the input it took.
size_t Entity(std::u16string_view text, size_t at, std::u16string* out) {
    const size_t semi = text.find(u';', at);
    // A semicolon more than ten characters away is taken as ordinary punctuation, so a lone "&" in
    // prose stays an ampersand. Returning 1 consumes just that character and the caller carries on
    // with the next.
    if (semi == std::u16string_view::npos || semi - at > 10) {
        out->push_back(u'&');
        return 1;
    }
    const std::u16string name(text.substr(at + 1, semi - at - 1));
    static const struct {
        const char16_t* name;
        char16_t value;
    } named[] = {{u"amp", u'&'},      {u"lt", u'<'},      {u"gt", u'>'},      {u"quot", u'"'},
                 {u"apos", u'\''},    {u"nbsp", 0x00A0},  {u"laquo", 0x00AB}, {u"raquo", 0x00BB},
                 {u"mdash", 0x2014},  {u"ndash", 0x2013}, {u"copy", 0x00A9},  {u"hellip", 0x2026}};
    for (const auto& n : named)
        if (name == n.name) {
            out->push_back(n.value);
            // The count covers both "&" and ";": for "&amp;" semi - at is 4 and 5 characters are
            // consumed.
            return semi - at + 1;
        }
    if (name.size() > 1 && name[0] == u'#') {
        const bool hex = name[1] == u'x' || name[1] == u'X';
        // "&#1055;" and "&#x41F;" both come to 0x41F. With no digits, or a wrong one, `digits` is
        // false and the ampersand is kept literally.
        uint32_t code = 0;
        bool digits = false;
        for (size_t i = hex ? 2 : 1; i < name.size(); ++i) {
            const char16_t c = name[i];
            int d = -1;
            if (c >= u'0' && c <= u'9') d = c - u'0';
            else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
            else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
            // Testing the size before the next digit is added keeps the sum within 32 bits: at
            // most 0x10FFFF * 16 + 15. A value that passes the limit on its last digit is left to
            // AppendCodePoint.
            if (d < 0 || code > 0x10FFFF) {
                digits = false;
                break;
            }
            code = code * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            digits = true;
        }
        if (digits) {
            AppendCodePoint(out, code);
            return semi - at + 1;
        }
    }
    out->push_back(u'&');
    return 1;
}

// The state ParseHtml carries from tag to tag. Break opens paragraphs, Text fills the last one
// using the styles in force, and Finish must run once at the end, before the page is taken.
struct Builder {
    Page page;
    std::vector<Block> lists; // open lists, innermost last
    // One counter for each entry in `lists`; the two are pushed and popped together, so a nested
    // list numbers from 1 and the outer one then resumes its own count.
    std::vector<int> counters;
    // Depths rather than flags, so that in nested bold the inner closing tag doesn't end the outer
    // one.
    int bold = 0, italic = 0;
    std::u16string link;
    Block heading = Block::Paragraph;
    std::u16string headingText;
    bool inTitle = false;
    // Anchors seen but not yet placed. They wait for the next visible text, because the paragraph
    // current at the tag may not be the one that the text ends up in.
    std::vector<std::u16string> pendingAnchors;

    Paragraph& Current() {
        if (page.paragraphs.empty()) page.paragraphs.emplace_back();
        return page.paragraphs.back();
    }
    bool CurrentEmpty() {
        return page.paragraphs.empty() || page.paragraphs.back().runs.empty();
    }
    // Starts a new paragraph unless the current one is still empty.
    void Break(Block kind) {
        // Reusing an empty paragraph makes a run of block tags harmless: "</p><p>" breaks twice
        // but yields one new paragraph, and "<br><br>" leaves no blank line. The last kind asked
        // for wins.
        if (CurrentEmpty() && !page.paragraphs.empty()) {
            page.paragraphs.back().kind = kind;
            return;
        }
        page.paragraphs.emplace_back();
        page.paragraphs.back().kind = kind;
    }
    void Text(std::u16string text) {
        if (inTitle) {
            page.title += text;
            return;
        }
        Paragraph& p = Current();
        // Spaces collapse; a paragraph starts with none.
        const bool atStart = p.runs.empty() || (!p.runs.back().text.empty() && p.runs.back().text.back() == u' ');
        std::u16string collapsed;
        for (char16_t c : text) {
            if (IsSpace(c)) {
                // `atStart` carries the collapsing across calls: after a run ending in a space, a
                // leading space in the next chunk is dropped even if the style changed. Thus "a
                // <b> b</b>" gives "a " and "b".
                if ((collapsed.empty() && atStart) || (!collapsed.empty() && collapsed.back() == u' ')) continue;
                collapsed.push_back(u' ');
            } else {
                collapsed.push_back(c);
            }
        }
        // Returning before the anchors are placed matters: white space between tags must not pin
        // an anchor to the paragraph before its text.
        if (collapsed.empty()) return;
        for (auto& a : pendingAnchors) p.anchors.push_back(std::move(a));
        pendingAnchors.clear();
        if (heading != Block::Paragraph) headingText += collapsed;
        // Heading text is bold whatever the tags inside it say.
        Run run{collapsed, bold > 0 || heading != Block::Paragraph, italic > 0, link};
        // Text in the same style as the last run joins it, so tags that change nothing and
        // comments in mid-sentence don't split runs.
        if (!p.runs.empty() && p.runs.back().bold == run.bold && p.runs.back().italic == run.italic &&
            p.runs.back().link == run.link)
            p.runs.back().text += run.text;
        else
            p.runs.push_back(std::move(run));
    }
    void Finish() {
        for (Paragraph& p : page.paragraphs)
            if (!p.runs.empty() && !p.runs.back().text.empty() && p.runs.back().text.back() == u' ')
                p.runs.back().text.pop_back();
        // Must follow the trimming above and drops what block tags opened without filling, such as
        // the paragraph left by a closing tag at the end.
        std::erase_if(page.paragraphs, [](const Paragraph& p) { return p.runs.empty() && p.anchors.empty(); });
        const std::u16string_view title = Trim(page.title);
        page.title = std::u16string(title);
    }
};

} // namespace

std::u16string DecodeText(std::string_view bytes) {
    std::u16string out;
    if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) {
        if (DecodeUtf8(bytes.substr(3), &out)) return out;
        // The mark promised UTF-8 but the rest isn't valid, so the mark is dropped and the
        // remaining bytes go to the code page branch below.
        bytes.remove_prefix(3);
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
               static_cast<unsigned char>(bytes[1]) == 0xFE) {
        out.clear();
        // Little-endian pairs, low byte first. An odd byte at the end is ignored, since a pair
        // needs i + 1 inside the input.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                static_cast<unsigned char>(bytes[i + 1]) << 8));
        return out;
    } else if (DecodeUtf8(bytes, &out)) {
        return out;
    }
    // A failed UTF-8 attempt may have left its first characters here.
    out.clear();
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // From 0xC0 up the Russian letters lie in Unicode order, so they are computed: 0xCF gives
        // 0x0410 + 15 = 0x041F. The table is consulted for 0x80..0xBF alone, and its entries past
        // those are not filled in.
        out.push_back(b < 0x80 ? static_cast<char16_t>(b) : b >= 0xC0 ? static_cast<char16_t>(0x0410 + b - 0xC0)
                                                                      : kCp1251High[b - 0x80]);
    }
    return out;
}

Reference ParseReference(std::u16string_view text) {
    text = Trim(text);
    if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') text = Trim(text.substr(1, text.size() - 2));
    Reference r;
    // The first "#" divides the two parts. Without one, `hash` is npos, the whole text is the file
    // and the anchor stays empty.
    const size_t hash = text.find(u'#');
    r.file = std::u16string(Trim(text.substr(0, hash)));
    if (hash != std::u16string_view::npos) r.anchor = std::u16string(Trim(text.substr(hash + 1)));
    return r;
}

bool FindTopic(const std::u16string& html, const std::u16string& anchor, std::u16string* topic) {
    std::vector<size_t> starts;
    const std::vector<size_t> ends = TopicMarks(html, &starts);
    if (ends.empty()) {
        // A file without marks is a single topic, yet a named anchor must still exist in it.
        if (!anchor.empty() && !HasAnchor(html, anchor)) return false;
        *topic = html;
        return true;
    }
    for (size_t i = 0; i < ends.size(); ++i) {
        // A topic runs from the end of its mark to the start of the next one, or to the end of the
        // file. Text before the first mark belongs to no topic, and when an anchor occurs twice
        // the earlier topic wins.
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : html.size();
        const std::u16string_view candidate = std::u16string_view(html).substr(ends[i], end - ends[i]);
        if (anchor.empty() || HasAnchor(candidate, anchor)) {
            *topic = std::u16string(candidate);
            return true;
        }
    }
    return false;
}

bool IsRedirect(const std::u16string& text, Reference* target) {
    const std::u16string_view body = Trim(text);
    // HTML begins with "<", including a file that opens with a topic mark; other non-empty text is
    // read as a reference.
    if (body.empty() || body.front() == u'<') return false;
    const size_t line = body.find_first_of(u"\r\n");
    *target = ParseReference(body.substr(0, line));
    // A line such as "#anchor" names no file and isn't a redirect. `target` has been overwritten
    // by then, so callers must look at the result first.
    return !target->file.empty();
}

Page ParseHtml(const std::u16string& html) {
    Builder b;
    std::u16string_view text(html);
    size_t i = 0;
    int skip = 0; // inside <script>, <style> or <head> but not <title>
    while (i < text.size()) {
        // Comments are handled before tags because they may contain ">", which would end a tag too
        // early. An unclosed one swallows the rest.
        if (text.compare(i, 4, u"<!--") == 0) {
            const size_t close = text.find(u"-->", i + 4);
            i = close == std::u16string_view::npos ? text.size() : close + 3;
            continue;
        }
        if (text[i] == u'<') {
            const size_t close = text.find(u'>', i);
            // A "<" that is never closed ends the page; what was gathered before it is still
            // finished and returned.
            if (close == std::u16string_view::npos) break;
            const std::u16string_view tag = text.substr(i + 1, close - i - 1);
            i = close + 1;
            const bool ending = !tag.empty() && tag[0] == u'/';
            const std::u16string_view body = ending ? tag.substr(1) : tag;
            size_t nameEnd = 0;
            while (nameEnd < body.size() && !IsSpace(body[nameEnd]) && body[nameEnd] != u'/') ++nameEnd;
            const std::u16string name = LowerText(body.substr(0, nameEnd));
            if (name == u"script" || name == u"style" || name == u"head") {
                // Kept from going below zero: a stray closing tag would otherwise make it
                // negative, and text is accepted at exactly zero.
                skip += ending ? (skip > 0 ? -1 : 0) : 1;
                continue;
            }
            if (name == u"title") {
                b.inTitle = !ending;
                continue;
            }
            if (skip > 0) continue;
            std::u16string anchor;
            if (!ending && (Attribute(body, u"name", &anchor) || Attribute(body, u"id", &anchor)) && !anchor.empty())
                b.pendingAnchors.push_back(anchor);
            if (name == u"h1" || name == u"h2" || name == u"h3" || name == u"h4" || name == u"h5" || name == u"h6") {
                if (ending) {
                    if (b.page.title.empty() && b.heading != Block::Paragraph) b.page.title = b.headingText;
                    b.heading = Block::Paragraph;
                    b.Break(Block::Paragraph);
                } else {
                    // h3 to h6 share the smallest heading style.
                    b.heading = name == u"h1" ? Block::Heading1 : name == u"h2" ? Block::Heading2 : Block::Heading3;
                    b.headingText.clear();
                    b.Break(b.heading);
                }
            } else if (name == u"p" || name == u"div" || name == u"br" || name == u"tr" || name == u"table" ||
                       name == u"blockquote" || name == u"hr" || name == u"dd" || name == u"dt") {
                // Opening and closing tags both come here; Break absorbs the doubles.
                b.Break(Block::Paragraph);
            } else if (name == u"ul" || name == u"ol") {
                if (ending) {
                    // An extra closing tag finds no open list and is ignored; the kind of the
                    // closing tag isn't compared with the list it closes.
                    if (!b.lists.empty()) {
                        b.lists.pop_back();
                        b.counters.pop_back();
                    }
                } else {
                    b.lists.push_back(name == u"ul" ? Block::Bullet : Block::Numbered);
                    b.counters.push_back(0);
                }
                b.Break(Block::Paragraph);
            } else if (name == u"li") {
                if (!ending) {
                    // An item outside a list is shown as a bullet.
                    const Block kind = b.lists.empty() ? Block::Bullet : b.lists.back();
                    b.Break(kind);
                    // Bullets are counted too, though the viewer prints the number for numbered
                    // items alone.
                    if (!b.counters.empty()) b.Current().number = ++b.counters.back();
                } else {
                    b.Break(Block::Paragraph);
                }
            } else if (name == u"b" || name == u"strong") {
                b.bold += ending ? (b.bold > 0 ? -1 : 0) : 1;
            } else if (name == u"i" || name == u"em") {
                b.italic += ending ? (b.italic > 0 ? -1 : 0) : 1;
            } else if (name == u"a") {
                std::u16string href;
                // Links don't nest: each <a> replaces the current one, and one without an href,
                // such as a bare anchor, clears it.
                b.link = !ending && Attribute(body, u"href", &href) ? href : std::u16string();
            }
            continue;
        }
        // Text up to the next tag.
        const size_t next = std::min(text.find(u'<', i), text.size());
        std::u16string chunk;
        for (size_t k = i; k < next;) {
            // Entity sees the text cut at the next tag, so an "&" can't pair with a semicolon
            // beyond it.
            if (text[k] == u'&') k += Entity(text.substr(0, next), k, &chunk);
            else chunk.push_back(text[k++]);
        }
        i = next;
        if (skip == 0) b.Text(std::move(chunk));
    }
    b.Finish();
    return b.page;
}

} // namespace kv::help
