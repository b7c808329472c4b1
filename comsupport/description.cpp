/*
 * Turns the XML text of a description file into encoder and muxer rows, refusing what falls
 * outside a small fixed grammar. ParseDescription builds a Parser over the text, and Parse walks
 * down the tree from the root to the sections, their libraries and the FourCC entries. The first
 * fault ends the walk: Fail stores the reason in m_error, and its false is passed up through the
 * callers. Rows gather in a local Description that reaches the caller's only after the last check.
 */
#include "comsupport/description.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>
#include <pugixml.hpp>

#include "tolva/text.h"

namespace comsupport {

namespace {

constexpr const char* kRoot = "DllInfoConfig";
constexpr const char* kVersion = "1";

// Keeps a view of the text, not a copy, so the text must outlive the parser. Fail still needs it
// after loading, to turn node offsets into line numbers.
class Parser {
  public:
    explicit Parser(std::string_view text) : m_text(text) {}

    bool Parse(Description& out);
    const std::string& Error() const { return m_error; }

  private:
    bool Fail(const pugi::xml_node& node, const std::string& what);
    // Every attribute of node is one of allowed and occurs once; the required ones are there.
    bool CheckAttributes(const pugi::xml_node& node, std::initializer_list<const char*> allowed);
    // node holds elements only (no text, no CDATA).
    bool CheckElementsOnly(const pugi::xml_node& node);
    bool ParseSection(const pugi::xml_node& section, const char* child,
                      std::vector<LibraryRow>& rows);
    bool ParseLibrary(const pugi::xml_node& library, const char* child, LibraryRow& row);

    std::string_view m_text;
    std::string m_error;
};

size_t LineAt(std::string_view text, ptrdiff_t offset) {
    if (offset < 0) {
        return 0;
    }
    const size_t end = std::min(static_cast<size_t>(offset), text.size());
    return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + end, '\n'));
}

std::string Quoted(const char* name) {
    return std::string("<") + name + ">";
}

// Returns false in every case, so that a check can record its reason and leave in one statement.
// Without a known line the prefix is dropped.
bool Parser::Fail(const pugi::xml_node& node, const std::string& what) {
    const size_t line = LineAt(m_text, node.offset_debug());
    m_error = line > 0 ? "line " + std::to_string(line) + ": " + what : what;
    return false;
}

// An empty list allows no attribute at all, which is how ParseSection uses it.
bool Parser::CheckAttributes(const pugi::xml_node& node,
                             std::initializer_list<const char*> allowed) {
    std::vector<std::string> seen;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        const char* name = attribute.name();
        const bool known = std::any_of(allowed.begin(), allowed.end(),
                                       [&](const char* a) { return std::strcmp(a, name) == 0; });
        if (!known) {
            return Fail(
                node, "unknown attribute \"" + std::string(name) + "\" on " + Quoted(node.name()));
        }
        // pugixml keeps repeated attributes and attribute() returns the first, so without this
        // test a second value would be ignored silently.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            return Fail(node, "attribute \"" + std::string(name) + "\" given twice on " +
                                  Quoted(node.name()));
        }
        seen.emplace_back(name);
    }
    for (const char* name : allowed) {
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
            return Fail(node, Quoted(node.name()) + " lacks its \"" + name + "\" attribute");
        }
    }
    return true;
}

// parse_default already drops comments, declarations and whitespace between elements, so indented
// and commented files pass and only real text or CDATA is refused here.
bool Parser::CheckElementsOnly(const pugi::xml_node& node) {
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) {
            return Fail(child, "unexpected text in " + Quoted(node.name()));
        }
    }
    return true;
}

bool Parser::ParseLibrary(const pugi::xml_node& library, const char* child, LibraryRow& row) {
    if (!CheckAttributes(library, {"file"}) || !CheckElementsOnly(library)) {
        return false;
    }
    // The length is measured after conversion because the limit counts UTF-16 units: 259 pass, 260
    // fail, and a character outside the basic plane counts as two. Answer copies the name into a
    // fixed field and relies on this bound.
    row.file = tolva::ToUtf16(library.attribute("file").value());
    if (row.file.empty()) {
        return Fail(library, "<Library> has an empty file name");
    }
    if (row.file.size() > kMaxFileNameChars) {
        return Fail(library, "<Library> file name is longer than " +
                                 std::to_string(kMaxFileNameChars) + " characters");
    }
    for (const pugi::xml_node& entry : library.children()) {
        if (std::strcmp(entry.name(), child) != 0) {
            return Fail(entry, "unknown element " + Quoted(entry.name()) + " in <Library>");
        }
        if (!CheckAttributes(entry, {"fourcc"})) {
            return false;
        }
        // Comments never reach the tree, so an entry holding just a comment still counts as empty.
        if (entry.first_child()) {
            return Fail(entry, Quoted(child) + " must be empty");
        }
        const char* text = entry.attribute("fourcc").value();
        uint32_t fourcc = 0;
        // Attribute values are not trimmed, so the trailing space matters: "AAC " has four
        // characters and passes, "AAC" has three and fails.
        if (!ParseFourcc(text, fourcc)) {
            return Fail(entry, "fourcc \"" + std::string(text) +
                                   "\" is not exactly four printable ASCII characters");
        }
        // A FourCC repeated within one library is accepted here; Answer still lists that library
        // once.
        row.fourccs.push_back(fourcc);
    }
    return true;
}

// A section without libraries is valid and adds no rows. Rows keep document order, which decides
// the library GetFileMuxDllNames picks.
bool Parser::ParseSection(const pugi::xml_node& section, const char* child,
                          std::vector<LibraryRow>& rows) {
    if (!CheckAttributes(section, {}) || !CheckElementsOnly(section)) {
        return false;
    }
    for (const pugi::xml_node& library : section.children()) {
        if (std::strcmp(library.name(), "Library") != 0) {
            return Fail(library, "unknown element " + Quoted(library.name()) + " in " +
                                     Quoted(section.name()));
        }
        LibraryRow row;
        if (!ParseLibrary(library, child, row)) {
            return false;
        }
        rows.push_back(std::move(row));
    }
    return true;
}

bool Parser::Parse(Description& out) {
    pugi::xml_document document;
    // load_buffer parses its own copy, so the caller's text stays unchanged. Input without a root
    // element, empty input included, already fails here, so first_child below finds a node.
    const pugi::xml_parse_result result = document.load_buffer(
        m_text.data(), m_text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result) {
        const size_t line = LineAt(m_text, result.offset);
        m_error = "line " + std::to_string(line) + ": malformed XML: " + result.description();
        return false;
    }
    if (!CheckElementsOnly(document)) {
        return false;
    }
    const pugi::xml_node root = document.first_child();
    if (root.next_sibling()) {
        return Fail(root.next_sibling(), "more than one root element");
    }
    if (std::strcmp(root.name(), kRoot) != 0) {
        return Fail(root, "the root element is " + Quoted(root.name()) + ", not <" + kRoot + ">");
    }
    if (!CheckAttributes(root, {"version"})) {
        return false;
    }
    if (std::strcmp(root.attribute("version").value(), kVersion) != 0) {
        return Fail(root, "unsupported version \"" +
                              std::string(root.attribute("version").value()) + "\" (expected \"" +
                              kVersion + "\")");
    }
    if (!CheckElementsOnly(root)) {
        return false;
    }
    Description parsed;
    // The sections may come in either order and either may be missing, but neither may occur
    // twice. The pointer chosen below serves both as the duplicate flag and as the mark of which
    // section this is.
    bool encodersSeen = false;
    bool muxersSeen = false;
    for (const pugi::xml_node& section : root.children()) {
        const char* name = section.name();
        bool* seen = std::strcmp(name, "Encoders") == 0 ? &encodersSeen
                     : std::strcmp(name, "Muxers") == 0 ? &muxersSeen
                                                        : nullptr;
        if (seen == nullptr) {
            return Fail(section, "unknown element " + Quoted(name) + " in <" + kRoot + ">");
        }
        if (*seen) {
            return Fail(section, Quoted(name) + " given twice");
        }
        *seen = true;
        const bool encoders = seen == &encodersSeen;
        if (!ParseSection(section, encoders ? "Codec" : "Container",
                          encoders ? parsed.encoders : parsed.muxers)) {
            return false;
        }
    }
    // Assigned only once the whole tree has passed, so a fault in a late section cannot leave
    // earlier rows in out.
    out = std::move(parsed);
    return true;
}

}  // namespace

// The first character goes into the lowest byte: "H264" is 0x48, 0x32, 0x36, 0x34 and gives
// 0x34363248. On failure fourcc keeps its old value.
bool ParseFourcc(std::string_view text, uint32_t& fourcc) {
    if (text.size() != 4) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
        value |= static_cast<uint32_t>(c) << (8 * i);
    }
    fourcc = value;
    return true;
}

// On success error is left as the caller passed it, so the return value is what tells the outcome.
bool ParseDescription(std::string_view text, Description& out, std::string& error) {
    out = Description{};
    try {
        Parser parser(text);
        if (parser.Parse(out)) {
            return true;
        }
        error = parser.Error();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    out = Description{};
    return false;
}

}  // namespace comsupport
