// Whether the plain-form reader read a document as libxml2 reads it: the check of the tests and of
// the fuzz target, over the tree that libxml2 parses with the options of every configuration read.
// Header only and free of the test framework, so that the fuzz build (no tests) includes it too.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "store/config_file.hpp"
#include "store/plain_config.hpp"

namespace plainfx {

// xmlNodeGetContent of `node` as a string ("" for none).
inline std::string content_of(const xmlNode *node) {
    xmlChar *c = xmlNodeGetContent(node);
    std::string s = c != nullptr ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    return s;
}

inline bool is_element(const xmlNode *node, std::string_view name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           std::string_view(reinterpret_cast<const char *>(node->name)) == name;
}

// Empty when libxml2's tree of `doc` has the outline of `plain`: the root holds the section as
// its only child node; the section's children are the count element with the text of
// plain.count, then exactly one element per item; an item's children are exactly its fields, in
// order, elements of the same names with the same xmlNodeGetContent. Otherwise what differs.
inline std::string outline_difference(const xmlDoc *doc, const isomount::PlainDocument &plain) {
    const xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) return "libxml2 does not parse it";
    const xmlNode *section = root->children;
    if (section == nullptr || section->type != XML_ELEMENT_NODE || section->next != nullptr) {
        return "the root holds other than one section element";
    }
    const xmlNode *count = section->children;
    if (!is_element(count, "count")) return "the section's first child is no count element";
    if (content_of(count) != plain.count) return "count \"" + content_of(count) + "\" read as \"" + std::string(plain.count) + "\"";
    const xmlNode *item = count->next;
    for (std::size_t i = 0; i < plain.items.size(); ++i, item = item->next) {
        const std::string at = "item " + std::to_string(i);
        if (item == nullptr || item->type != XML_ELEMENT_NODE) return at + ": no element in libxml2's tree";
        const xmlNode *field = item->children;
        for (const auto &f : plain.items[i]) {
            if (!is_element(field, f.name)) return at + ": no element " + std::string(f.name) + " in libxml2's tree";
            if (content_of(field) != f.value) {
                return at + " " + std::string(f.name) + ": \"" + content_of(field) + "\" read as \"" + std::string(f.value) +
                       "\"";
            }
            field = field->next;
        }
        if (field != nullptr) return at + ": libxml2's tree holds more children";
    }
    if (item != nullptr) return "libxml2's tree holds more items";
    return {};
}

// The same for the bytes of a document, parsed here.
inline std::string outline_difference(const char *data, std::size_t size, const isomount::PlainDocument &plain) {
    xmlDoc *doc = xmlReadMemory(data, static_cast<int>(size), "plain.xml", nullptr, isomount::kConfigParseOptions);
    std::string diff = outline_difference(doc, plain);
    xmlFreeDoc(doc);
    return diff;
}

}  // namespace plainfx
