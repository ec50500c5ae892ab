// A reader for configuration files in the plain form: the narrow shape that the writers produce
// (declaration, root, section, count, items of text-only fields, blank text between elements),
// read without libxml2 and giving exactly what libxml2's parse with the options of every
// configuration read would give. Anything outside that shape is refused, never guessed at: the
// caller then parses the file with libxml2.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace isomount {

// One child element of an item: its name and its text content, as xmlNodeGetContent gives it
// (entity and character references replaced).
struct PlainField {
    std::string_view name;
    std::string_view value;
    // Whether the element's text held a reference: without one the value has no "&" either, and a
    // reader that looks for an escape in it need not look.
    bool referenced = false;
};

struct PlainDocument {
    std::string_view count;                      // text content of the count element
    std::vector<std::vector<PlainField>> items;  // every sibling element after count, in order
    // Storage for the values that needed unescaping; the other views point into the input. A
    // deque never moves what it holds, so the views stay valid while more values are added.
    std::deque<std::string> owned;
};

// True, with `out` filled, when the `size` bytes at `data` are a configuration document in the
// plain form; false (`out` unspecified) otherwise. The plain form:
// - optionally the declaration <?xml version="1.0" encoding="UTF-8"?> at the very first byte,
//   otherwise the root's start tag there;
// - XML text throughout (is_xml_text), without NUL or carriage return (libxml2 turns line ends
//   into line feeds);
// - only tags <n>, </n> and <n/> with n of [A-Za-z_][A-Za-z0-9_.-]*, at most 1,000 bytes, end
//   tags matching: no comment, processing instruction, CDATA section, document type or attribute;
// - a root holding only the section, whose first child is the element "count" and every later
//   child an item (any name) whose children are elements holding text only; blanks (space, tab,
//   line feed) between those elements and after the root;
// - texts (of count and of the fields) without "]]>", at most 1,000,000 bytes long, not blank
//   only, with the five predefined entity references and character references to XML characters
//   only; no blanks inside an item without fields. Blanks that are an element's whole content
//   are kept or dropped by libxml2's own rules (an item's become a child text node): such
//   documents are left to libxml2.
// Time and memory are linear in `size`; a value without references is a view into `data`, so
// `data` must outlive the views. False also without memory, and for more than INT_MAX bytes.
bool parse_plain_config(const char *data, std::size_t size, PlainDocument *out) noexcept;

// The same parse handing out each item as it is read, for a reader that takes the items one by
// one: `*count` is set to the count's text before the first item, and emit(ctx, fields) gets each
// item's fields in order (the vector and the unescaped values in it stay valid only during the
// call; the other views point into `data`). A false from emit ends the parse with false. Items are handed out before the
// parse knows the whole input is plain: a caller that must not act on half a document keeps them
// until the call returns true.
using PlainItemSink = bool (*)(void *ctx, const std::vector<PlainField> &fields);
bool parse_plain_config(const char *data, std::size_t size, std::string *count, PlainItemSink emit,
                        void *ctx) noexcept;

}  // namespace isomount
