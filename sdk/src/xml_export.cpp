// Writing a node or subtree as the tree's XML document, to a stream, a file or a malloc'd text.
//
// Locks and their order: docs/locking.md.

#include "ek-sdk/config_xml.h"
#include "error.hpp"
#include "helper.hpp"
#include "node.hpp"
#include "xml.hpp"

#include "ek-sdk/output_target.hpp"
#include "ek-sdk/quoted_path.hpp"
#include "ek-sdk/whole_write.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// Only what its owner declared not to be saved stays out. A placeholder that an import left (IMPORTED) holds what a
// file or a client gave for an option its owner has not declared yet (a module not started, a camera not open): a save
// without it would lose the user's setting for as long as the module is in that state.
constexpr uint32_t NOT_EXPORTED_FLAGS = EK_CONFIG_FLAGS_NO_EXPORT;

pt::ptree xmlAttributes(std::initializer_list<std::pair<const char *, std::string>> attributes) {
    pt::ptree result;
    for (const auto &[name, value] : attributes) {
        result.push_back({name, pt::ptree(value)});
    }
    return result;
}

void reportWriteError(const char *what) {
    ekConfigErrorReport(std::string("Failed to write XML to output stream. Exception: ") + what, false);
}

// The writer's own error, so every write failure reads alike.
std::string writeErrorText() {
    return pt::xml_parser_error("write error", std::string(), 0).what();
}

bool exportToFile(ek_config_node *node, const char *filePath, bool recursive, bool exportAll) {
    // The check of every file opened for writing: a named pipe without a reader would hold the caller for good.
    const std::expected<int, ek::OpenRefusal> fd = ek::openOutputFile(filePath, O_CREAT | O_TRUNC);
    if (!fd) {
        // A file that cannot be opened is the caller's to tell; what stands there instead is said here.
        if (fd.error().error == 0) {
            ekConfigErrorReport(
                fmt::format("Could not open output file {:s}: {:s}.", ek::quotedPath(filePath), fd.error().reason),
                false);
        }
        return false;
    }
    std::ostringstream document;
    const bool generated = ekConfigNodeToXML(node, document, recursive, exportAll);
    const std::string text = std::move(document).str();
    int error = generated ? ek::writeWhole(*fd, std::as_bytes(std::span(text))).error : 0;
    // The document is only saved once the file is closed without error.
    if (::close(*fd) != 0 && error == 0) {
        error = errno;
    }
    if (!generated) {
        return false;
    }
    if (error != 0) {
        reportWriteError(writeErrorText().c_str());
        return false;
    }
    return true;
}

char *exportToString(ek_config_node *node, bool recursive, bool exportAll) {
    std::ostringstream stream;
    if (!ekConfigNodeToXML(node, stream, recursive, exportAll)) {
        return nullptr;
    }

    const std::string document = std::move(stream).str();
    auto *text = static_cast<char *>(std::malloc(document.size() + 1));
    if (text == nullptr) {
        return nullptr;
    }
    std::memcpy(text, document.c_str(), document.size() + 1);
    return text;
}

} // namespace

pt::ptree ekConfigNodeGenerateXML(ek_config_node *node, bool recursive, bool exportAll) {
    // Elements are built where they stay: the tree type copies on every move, so an element built apart and then
    // added would copy everything below it once per level above it.
    pt::ptree element;
    {
        std::lock_guard lock(node->attributeLock);

        for (const auto &[key, attribute] : node->attributes) {
            if (!exportAll && (attribute.flags & NOT_EXPORTED_FLAGS) != 0) {
                continue;
            }

            pt::ptree &attr =
                element.push_back({"attr", pt::ptree(ekConfigHelperCppValueToStringConverter(attribute.value))})
                    ->second;
            attr.push_back(
                {"<xmlattr>",
                 xmlAttributes(
                     {{"key", key}, {"type", ekConfigHelperCppTypeToStringConverter(attribute.value.getType())}})});
        }
    }

    if (recursive) {
        for (ek_config_node *child : node->livingChildren()) {
            pt::ptree generated = ekConfigNodeGenerateXML(child, true, exportAll);
            if (!generated.empty()) {
                element.push_back({"node", pt::ptree()})->second.swap(generated);
            }
        }
    }

    if (!element.empty()) {
        element.push_front({"<xmlattr>", xmlAttributes({{"name", node->name}, {"path", node->path}})});
    }
    return element;
}

bool ekConfigNodeToXML(ek_config_node *node, std::ostream &stream, bool recursive, bool exportAll) {
    pt::ptree document;
    document.push_back({"<xmlattr>", xmlAttributes({{"version", "2.0"}})});
    pt::ptree generated = ekConfigNodeGenerateXML(node, recursive, exportAll);
    document.push_back({"node", pt::ptree()})->second.swap(generated);

    try {
        // The element writer, not write_xml(): the document has no XML declaration.
        const pt::xml_writer_settings<std::string> settings(' ', 4);
        pt::xml_parser::write_xml_element(stream, std::string("ek"), document, 0, settings);
        stream.flush();
        if (!stream) {
            throw pt::xml_parser_error("write error", std::string(), 0);
        }
    } catch (const pt::ptree_error &error) {
        reportWriteError(error.what());
        return false;
    }
    return true;
}

extern "C" {

EK_SDK_EXPORT bool ekConfigNodeExportNodeToXML(ekConfigNode node, const char *filePath, bool exportAll) {
    return exportToFile(node, filePath, false, exportAll);
}

EK_SDK_EXPORT bool ekConfigNodeExportSubTreeToXML(ekConfigNode node, const char *filePath, bool exportAll) {
    return exportToFile(node, filePath, true, exportAll);
}

EK_SDK_EXPORT char *ekConfigNodeExportNodeToXMLString(ekConfigNode node, bool exportAll) {
    return exportToString(node, false, exportAll);
}

EK_SDK_EXPORT char *ekConfigNodeExportSubTreeToXMLString(ekConfigNode node, bool exportAll) {
    return exportToString(node, true, exportAll);
}

} // extern "C"
