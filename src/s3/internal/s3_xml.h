// A small XML tree read with expat for the S3 answers: no DTD, no entity declarations (a
// DOCTYPE is refused), at most 64 elements deep ("S3 XML answer nested too deeply" beyond),
// element names as written. Pure functions, callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "s3/s3_client.h"

namespace vashel::s3 {

struct XmlElement {
    std::string name;
    std::string text;  // the character data directly inside, entities resolved
    std::vector<std::unique_ptr<XmlElement>> children;

    const XmlElement* child(std::string_view child_name) const;
    std::vector<const XmlElement*> children_named(std::string_view child_name) const;
    // The text of the first child of that name.
    std::optional<std::string> child_text(std::string_view child_name) const;
};

// The document element, or the reader's description of the fault.
Expected<std::unique_ptr<XmlElement>> parse_xml(std::string_view text);

// The bucket names of a ListBuckets answer, read leniently: only Buckets/Bucket/Name matter.
Expected<std::vector<std::string>> parse_bucket_names(std::string_view text);

Expected<S3ListPage> parse_list_page(std::string_view text);

// Text with the special characters escaped for element content.
std::string xml_escape(std::string_view text);

}  // namespace vashel::s3
