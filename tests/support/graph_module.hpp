#pragma once

// Test support for runs of the real ek-runtime: the configuration file of a graph of modules, written from a short
// description of each module (its library, attributes and inputs), which the runtime loads with --config.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ek::test {

// One module of a graph: its library, attributes written into its node and its inputs' sources.
struct GraphModule {
    struct Attribute {
        std::string key;
        // As the configuration file names it: bool, int, long, float, double or string.
        std::string type;
        std::string value;
    };

    std::string name;
    // Empty for a plain node of the tree that is no module.
    std::string library;
    std::vector<Attribute> attributes;
    // Input name and source ("module[output]").
    std::vector<std::pair<std::string, std::string>> inputs;
};

// The configuration file of a graph; modules appear in the given order. Names and values are written as given, so
// they hold no XML markup.
inline std::string graphXml(const std::vector<GraphModule> &modules) {
    std::string xml =
        "<ek version=\"2.0\">\n<node name=\"\" path=\"/\">\n<node name=\"mainloop\" path=\"/mainloop/\">\n";
    for (const GraphModule &module : modules) {
        const std::string path = "/mainloop/" + module.name + "/";
        xml += "<node name=\"" + module.name + "\" path=\"" + path + "\">\n";
        if (!module.library.empty()) {
            xml += "<attr key=\"moduleLibrary\" type=\"string\">" + module.library + "</attr>\n";
        }
        // Keys "child/key" go into the child node of that name.
        std::map<std::string, std::vector<GraphModule::Attribute>> children;
        for (const GraphModule::Attribute &attribute : module.attributes) {
            const size_t slash = attribute.key.find('/');
            if (slash != std::string::npos) {
                children[attribute.key.substr(0, slash)].push_back(
                    {attribute.key.substr(slash + 1), attribute.type, attribute.value});
                continue;
            }
            xml +=
                "<attr key=\"" + attribute.key + "\" type=\"" + attribute.type + "\">" + attribute.value + "</attr>\n";
        }
        for (const auto &[child, attributes] : children) {
            xml += "<node name=\"" + child + "\" path=\"" + path + child + "/\">\n";
            for (const GraphModule::Attribute &attribute : attributes) {
                xml += "<attr key=\"" + attribute.key + "\" type=\"" + attribute.type + "\">" + attribute.value +
                       "</attr>\n";
            }
            xml += "</node>\n";
        }
        if (!module.inputs.empty()) {
            xml += "<node name=\"inputs\" path=\"" + path + "inputs/\">\n";
            for (const auto &[input, from] : module.inputs) {
                xml += "<node name=\"" + input + "\" path=\"" + path + "inputs/" + input + "/\">\n";
                xml += "<attr key=\"from\" type=\"string\">" + from + "</attr>\n</node>\n";
            }
            xml += "</node>\n";
        }
        xml += "</node>\n";
    }
    xml += "</node>\n</node>\n</ek>\n";
    return xml;
}

} // namespace ek::test
