/*
 * Turns S3's XML answers into a tree and reads that tree into bucket names or a listing page.
 * parse_xml hands the whole text to expat, whose callbacks share one TreeBuilder: a start tag
 * pushes an element, text is appended to the element on top of the stack, and an end tag pops it.
 * A callback that refuses the document records its reason and stops the parser, and parse_xml
 * reports that reason ahead of expat's own error. The two readers then look children up by name
 * and ignore elements they do not ask for.
 */
#include "s3/internal/s3_xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <charconv>

namespace vashel::s3 {

namespace {

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// No S3 answer nests anywhere near this; a deeper document is refused before its tree grows.
constexpr size_t kMaxDepth = 64;

struct TreeBuilder {
    XML_Parser parser = nullptr;
    std::unique_ptr<XmlElement> root;
    // The open elements, outermost first; the pointers are borrowed from the tree under `root`.
    std::vector<XmlElement*> stack;
    // Doubles as the stop flag: once it is non-empty, the start and end handlers leave the tree
    // alone.
    std::string refusal;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<TreeBuilder*>(data);
    // Expat may still deliver some callbacks after XML_StopParser, so they are filtered out here.
    if (!b->refusal.empty()) return;
    // The check runs before the push: with 64 elements open, the 65th level is refused.
    if (b->stack.size() >= kMaxDepth) {
        b->refusal = "S3 XML answer nested too deeply";
        XML_StopParser(b->parser, XML_FALSE);
        return;
    }
    auto element = std::make_unique<XmlElement>();
    element->name = name;
    // Taken before the move. The element stays put on the heap even when its parent's vector of
    // children grows, so the stack's pointers remain valid.
    XmlElement* raw = element.get();
    if (b->stack.empty()) {
        b->root = std::move(element);
    } else {
        b->stack.back()->children.push_back(std::move(element));
    }
    b->stack.push_back(raw);
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* b = static_cast<TreeBuilder*>(data);
    if (!b->refusal.empty()) return;
    if (!b->stack.empty()) b->stack.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int size) {
    auto* b = static_cast<TreeBuilder*>(data);
    // Expat may split one run of text over several calls, hence append; `text` is not
    // null-terminated, so the size is needed.
    if (!b->stack.empty()) b->stack.back()->text.append(text, static_cast<size_t>(size));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* b = static_cast<TreeBuilder*>(data);
    b->refusal = "document type declarations are not accepted";
    XML_StopParser(b->parser, XML_FALSE);
}

void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* b = static_cast<TreeBuilder*>(data);
    b->refusal = "entity declarations are not accepted";
    XML_StopParser(b->parser, XML_FALSE);
}

// Takes decimal digits only and requires that they use up the whole text: "12x" stops at the x,
// empty text has no digits, and 18446744073709551616 is one past the range, so these give nullopt.
std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view child_name) const {
    for (const auto& c : children) {
        // The first match in document order wins; the pointer is owned by the tree and must not
        // outlive it.
        if (c->name == child_name) return c.get();
    }
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::children_named(std::string_view child_name) const {
    std::vector<const XmlElement*> out;
    for (const auto& c : children) {
        if (c->name == child_name) out.push_back(c.get());
    }
    return out;
}

std::optional<std::string> XmlElement::child_text(std::string_view child_name) const {
    const XmlElement* c = child(child_name);
    // A missing child gives nullopt, while one that is present but empty gives "", so callers can
    // tell them apart.
    if (c == nullptr) return std::nullopt;
    return c->text;
}

Expected<std::unique_ptr<XmlElement>> parse_xml(std::string_view text) {
    // An encoding named here overrides the one in the document's own XML declaration.
    ParserPtr parser(XML_ParserCreate("UTF-8"));
    if (!parser) return unexpected("out of memory");
    TreeBuilder builder;
    builder.parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    const auto status =
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    // Tested before the status, because a stopped parser also ends in an error, but one that only
    // says parsing was aborted.
    if (!builder.refusal.empty()) return unexpected(builder.refusal);
    if (status != XML_STATUS_OK) {
        // Expat counts lines from 1 but columns from 0, so only the column is shifted.
        return unexpected(fmt::format(
            "{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
            XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get()) + 1));
    }
    if (!builder.root) return unexpected("no document element");
    return std::move(builder.root);
}

Expected<std::vector<std::string>> parse_bucket_names(std::string_view text) {
    VASHEL_ASSIGN_OR_RETURN(auto root, parse_xml(text));
    const auto buckets = root->children_named("Buckets");
    if (buckets.size() > 1) return unexpected("duplicate field `Buckets`");
    std::vector<std::string> names;
    // No `Buckets` element means an empty list, not an error.
    if (buckets.empty()) return names;
    for (const XmlElement* bucket : buckets.front()->children_named("Bucket")) {
        auto name = bucket->child_text("Name");
        if (!name) return unexpected("missing field `Name` in `Bucket`");
        names.push_back(std::move(*name));
    }
    return names;
}

Expected<S3ListPage> parse_list_page(std::string_view text) {
    VASHEL_ASSIGN_OR_RETURN(auto root, parse_xml(text));
    S3ListPage page;
    for (const XmlElement* c : root->children_named("Contents")) {
        S3Object object;
        auto key = c->child_text("Key");
        // A single entry without a key fails the whole page; a missing date becomes empty text and
        // a missing ETag stays unset.
        if (!key) return unexpected("missing field `Key` in `Contents`");
        object.key = std::move(*key);
        object.last_modified = c->child_text("LastModified").value_or("");
        object.etag = c->child_text("ETag");
        if (auto size = c->child_text("Size")) {
            auto n = parse_u64(*size);
            if (!n) return unexpected(fmt::format("invalid `Size` \"{}\"", *size));
            object.size = *n;
        }
        page.objects.push_back(std::move(object));
    }
    for (const XmlElement* p : root->children_named("CommonPrefixes")) {
        // A group without a `Prefix` is skipped, unlike an object without a key.
        if (auto prefix = p->child_text("Prefix")) page.common_prefixes.push_back(*prefix);
    }
    // Only the exact text "true" counts; a missing element means the page is the last one.
    page.is_truncated = root->child_text("IsTruncated").value_or("false") == "true";
    page.next_continuation_token = root->child_text("NextContinuationToken");
    return page;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands written here are not escaped again: "a&<" becomes
    // "a&amp;&lt;".
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace vashel::s3
