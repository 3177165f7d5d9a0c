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

#include <functional>
#include <iosfwd>
#include <string_view>
#include <vector>

struct ek_config_node;

// The "node" element of the node (with its descendants when recursive); an element with neither
// "attr" nor "node" entries is left completely empty, without name and path.
boost::property_tree::ptree ekConfigNodeGenerateXML(ek_config_node *node, bool recursive, bool exportAll);

// Writes the whole document; false after a non-fatal report when the stream fails.
bool ekConfigNodeToXML(ek_config_node *node, std::ostream &stream, bool recursive, bool exportAll);

// Reads and applies a whole document; false after a non-fatal report when it cannot be read or
// its root is not acceptable.
bool ekConfigNodeFromXML(ek_config_node *node, std::istream &stream, bool recursive, bool strict);

// Applies one parsed "node" element: all its "attr" elements first, then (recursive) its child
// "node" elements, creating missing child nodes.
void ekConfigNodeConsumeXML(ek_config_node *node, const boost::property_tree::ptree &content, bool recursive);

// The child elements of that name, in document order.
std::vector<std::reference_wrapper<const boost::property_tree::ptree>>
ekConfigNodeXMLFilterChildNodes(const boost::property_tree::ptree &content, std::string_view name);
