#pragma once

// The steps behind the flat XML functions of ek-sdk/config_xml.h. The document is
//   <ek version="2.0">
//       <node name="..." path="...">
//           <attr key="..." type="...">value</attr>      (by key)
//           <node name="..." path="...">...</node>       (by name)
//       </node>
//   </ek>
// parsed and written with Boost.PropertyTree; only the tree-building and applying are ours.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

struct ek_config_node;

namespace ek::config_xml {

// The largest document the import takes, and the most '<' it may hold. Saved configurations are some tens of
// kilobytes (a thousand attributes some 70 KiB), a large set-up a megabyte or two (hundreds of exports with long file
// names), stream descriptions a few kilobytes. The length bounds the memory a document takes; the '<' bound the
// reader's stack, as every level of nesting opens with one: 1 GiB of address space with the sanitizers, half of it in
// the product build, of which a document touches only what its nesting uses (some 50 MiB for one nested as deep as
// it can be, for as long as it is read). A saved configuration holds one '<' in some 30 bytes, so the '<' allow it
// some 7 MiB, and more where it holds long texts; the runtime refuses to save a configuration that the import would
// refuse (ekConfigXMLSizeProblem()).
inline constexpr size_t MAX_DOCUMENT_BYTES = size_t{8} << 20;
inline constexpr size_t MAX_DOCUMENT_MARKUP = size_t{1} << 18;

// The most stack the XML reader uses per level of element nesting (parsing, building the tree, measuring and taking
// it apart), with room to spare: about 400 bytes built with optimisation, 1300 without, 2200 with the sanitizers
// (measured by the tests). Being header code, it is compiled into this library, and its use depends on how the
// library is built.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
inline constexpr size_t READER_STACK_PER_LEVEL = sanitized() ? 4096 : 2048;

// The deepest nesting of elements the import applies: the document's root element is the first level, so a tree
// node is at most 254 levels below the imported one. The tree's paths, and the work of every operation that walks
// it, grow with the square of its depth; real trees are a few levels deep.
inline constexpr size_t MAX_ELEMENT_DEPTH = 256;

} // namespace ek::config_xml

// The "node" element of the node (with its descendants when recursive); an element with neither
// "attr" nor "node" entries is left completely empty, without name and path.
boost::property_tree::ptree ekConfigNodeGenerateXML(ek_config_node *node, bool recursive, bool exportAll);

// Writes the whole document; false after a non-fatal report when the stream fails.
bool ekConfigNodeToXML(ek_config_node *node, std::ostream &stream, bool recursive, bool exportAll);

// Why the import refuses the document `text` for its size alone (its length or its count of '<'): "9437184 bytes,
// larger than the reader takes (8 MiB)"; empty when its size is taken.
std::string ekConfigXMLSizeProblem(std::string_view text);

// Reads and applies a whole document; false after a non-fatal report when it cannot be read or
// its root is not acceptable. `source` names the file read, if any, in the report.
bool ekConfigNodeFromXML(ek_config_node *node, std::istream &stream, bool recursive, bool strict,
                         const std::string &source = {});

// Parses `text` into `document`, on the calling thread, refusing elements nested deeper than MAX_ELEMENT_DEPTH and
// character references the parser would take for another character than the one written (past the last code point,
// however many digits they have; without digits; with letters in a decimal one), with the parser's error, which names
// `source`; a document refused is taken apart before this returns. The recursion
// needs a stack of ek::readerStack(levels, READER_STACK_PER_LEVEL), where `levels` is the number of '<' in `text`
// (every level opens with one): ekConfigNodeFromXML runs it on one.
void ekConfigXMLParse(const std::string &text, const std::string &source, boost::property_tree::ptree &document);

// Applies one parsed "node" element: all its "attr" elements first, then (recursive) its child
// "node" elements, creating missing child nodes.
void ekConfigNodeConsumeXML(ek_config_node *node, const boost::property_tree::ptree &content, bool recursive);

// The child elements of that name, in document order.
std::vector<std::reference_wrapper<const boost::property_tree::ptree>>
ekConfigNodeXMLFilterChildNodes(const boost::property_tree::ptree &content, std::string_view name);
