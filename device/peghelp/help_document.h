// The help viewer's reading of a help file, without Win32: the text of the file, its topics and a
// topic's HTML turned into paragraphs of styled runs. A help file (.htp) is simple HTML whose topics
// are separated by the comment "<!-- PegHelp -->"; a topic is found by an anchor (<a name="x">, or
// any element's id) inside it. A contents file (.htc) is HTML, or one line naming "file.htp#anchor".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::help {

// The file's bytes as text: UTF-8 or UTF-16 with their byte-order mark, UTF-8 without one when the
// bytes are valid UTF-8, else the Cyrillic Windows code page 1251.
std::u16string DecodeText(std::string_view bytes);

struct Reference {
    std::u16string file;   // as written; empty for a link within the same file
    std::u16string anchor; // may be empty
};
// "file.htp#anchor", "#anchor", "file.htc"; surrounding quotes and spaces are dropped.
Reference ParseReference(std::u16string_view text);

// The topic that holds `anchor` (the whole text when the file has no topic marks, the first topic
// for an empty anchor); false when no topic has the anchor.
bool FindTopic(const std::u16string& html, const std::u16string& anchor, std::u16string* topic);

// A contents file that only names its target: that target.
bool IsRedirect(const std::u16string& text, Reference* target);

struct Run {
    std::u16string text;
    bool bold = false;
    bool italic = false;
    std::u16string link; // the href of a link, else empty
};
enum class Block { Paragraph, Heading1, Heading2, Heading3, Bullet, Numbered };
struct Paragraph {
    Block kind = Block::Paragraph;
    int number = 0; // of a numbered item
    std::vector<Run> runs;
    std::vector<std::u16string> anchors; // anchors that start in this paragraph
};
struct Page {
    std::u16string title; // the text of <title>, else of the first heading
    std::vector<Paragraph> paragraphs;
};
// Headings, paragraphs, line breaks, lists, bold and italic, links and the usual character
// references; scripts, styles and everything else that isn't text are left out.
Page ParseHtml(const std::u16string& html);

} // namespace kv::help
