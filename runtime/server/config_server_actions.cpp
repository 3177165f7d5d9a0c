// Locks: the handler takes no lock of its own. Tree calls lock the node they touch; the module map is
// read under the read side of the global lock, which is released before ek::removeModule takes the write
// side.

#include "config_server_actions.hpp"

#include "config_server_connection.hpp"
#include "logger.hpp"
#include "main_data.hpp"
#include "module_management.hpp"
#include "module_names.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/printable_text.hpp"

#include <ek-net/config_protocol.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigActionDataFlatbuffer;
using ek::ConfigType;
using ek::net::ConfigMessageFields;

constexpr std::string_view LIST_SEPARATOR = "|";

constexpr std::string_view UNKNOWN_ACTION = "Unknown action.";
constexpr std::string_view MEMBER_MISSING = "Required string member missing.";
constexpr std::string_view MEMBER_EMPTY = "String member empty.";
constexpr std::string_view NO_NODE = "Node doesn't exist. Operations are only allowed on existing data.";
constexpr std::string_view NO_ATTRIBUTE =
    "Attribute of given type doesn't exist. Operations are only allowed on existing data.";
constexpr std::string_view NO_ATTRIBUTES = "Node has no attributes.";
constexpr std::string_view CANNOT_CONVERT = "Impossible to convert value according to type.";
constexpr std::string_view READ_ONLY = "Cannot write to a read-only attribute.";
constexpr std::string_view NOT_DECLARED = "Attribute is not declared.";
constexpr std::string_view OUT_OF_RANGE = "Value out of attribute range.";
constexpr std::string_view UNKNOWN_ERROR = "Unknown error.";
constexpr std::string_view INVALID_NAME = "Name uses invalid characters.";
constexpr std::string_view NAME_IN_USE = "Name is already in use.";
constexpr std::string_view NO_LIBRARY = "Library does not exist.";
constexpr std::string_view NAME_NOT_IN_USE = "Name is not in use.";
constexpr std::string_view MODULE_NOT_CREATED = "Failed to create module.";
constexpr std::string_view VALUE_HAS_NUL = "Value contains a NUL character.";
constexpr std::string_view INVALID_KEY = "Key uses invalid characters.";
constexpr std::string_view REPLY_TOO_LONG = "Reply exceeds the maximum message size.";
constexpr std::string_view INVALID_PATH = "Invalid absolute node path.";

// The request being answered: its connection, its id, and whether its one reply is queued.
struct Request {
    const std::shared_ptr<ConfigServerConnection> &client;
    uint64_t id;
    bool replied = false;
};

// Ends a request whose error reply has already been queued.
class RequestAborted : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

using ek::takeText;

std::string join(const std::vector<std::string> &texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); i++) {
        if (i > 0) {
            joined += LIST_SEPARATOR;
        }
        joined += texts[i];
    }
    return joined;
}

bool isAttributeType(int type) noexcept {
    return type >= EK_CONFIG_BOOL && type <= EK_CONFIG_STRING;
}

// The request line is only worth formatting when someone will see it.
bool debugLogged() noexcept {
    const ek::LoggerInternal::LogBlock *block = ek::LoggerInternal::get();
    return block == nullptr || block->level.load() >= static_cast<int32_t>(ek::logLevel::DEBUG);
}

// An error reply the client accepts. A text too long for one message (a camera error with its stack trace, say) is cut
// at a character boundary to what fits, so the client still learns the cause; the whole text goes to the log.
std::shared_ptr<flatbuffers::FlatBufferBuilder> buildErrorMessage(ConfigMessageFields &fields, std::string_view text) {
    fields.value = text;
    auto message = ek::net::buildConfigMessage(fields);
    const size_t size = ek::net::configMessageBodySize(*message);
    if (size <= ek::net::CONFIG_MESSAGE_MAX_SIZE) {
        return message;
    }
    // A few bytes more than the excess: the string's padding and terminator move with its length.
    constexpr size_t SLACK = 16;
    size_t keep = text.size() - std::min(text.size(), size - ek::net::CONFIG_MESSAGE_MAX_SIZE + SLACK);
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    fields.value = text.substr(0, keep);
    message = ek::net::buildConfigMessage(fields);
    if (!ek::net::configMessageFits(*message)) {
        fields.value = UNKNOWN_ERROR;
        message = ek::net::buildConfigMessage(fields);
    }
    return message;
}

void sendError(Request &request, std::string_view text) {
    ConfigMessageFields fields;
    fields.id = request.id;
    auto message = buildErrorMessage(fields, text);
    request.replied = true;
    request.client->writeMessage(std::move(message));
    ek::Log(ek::logLevel::DEBUG, "Client {:d}: sending ERROR response '{:s}'.", request.client->getClientID(), text);
}

// Replies carry the request's id unless the caller set another one (GET_CLIENT_ID). A reply the
// client could not receive becomes an error reply.
void sendReply(Request &request, const ConfigMessageFields &fields) {
    auto message = ek::net::buildConfigMessage(fields);
    if (!ek::net::configMessageFits(*message)) {
        sendError(request, REPLY_TOO_LONG);
        return;
    }
    request.replied = true;
    request.client->writeMessage(std::move(message));
}

ConfigMessageFields replyFields(const Request &request, ConfigAction action) {
    ConfigMessageFields fields;
    fields.action = action;
    fields.id = request.id;
    return fields;
}

// A reply that carries nothing but, where given, its value.
void sendReply(Request &request, ConfigAction action, std::optional<std::string_view> value = std::nullopt) {
    ConfigMessageFields fields = replyFields(request, action);
    fields.value = value;
    sendReply(request, fields);
}

// Aborts the request (after queuing its error reply) when the text is missing, or empty where that
// is not allowed.
std::string getString(const flatbuffers::String *member, Request &request, bool allowEmpty = false) {
    if (member == nullptr) {
        sendError(request, MEMBER_MISSING);
        throw RequestAborted(std::string(MEMBER_MISSING));
    }
    if (!allowEmpty && member->size() == 0) {
        sendError(request, MEMBER_EMPTY);
        throw RequestAborted(std::string(MEMBER_EMPTY));
    }
    return member->str();
}

// A node path, key or name: it reaches the tree as a C string, where a NUL it holds would end it, so that a path
// never given would be looked up, written and logged ('/mainloop/a' for '/mainloop/a<NUL>/'). Control characters
// and bytes that are not UTF-8, which no name holds, go as their escapes: the name names nothing, and the lines
// about it show what was given.
std::string getName(const flatbuffers::String *member, Request &request) {
    return ek::printable(getString(member, request));
}

// Whether the tree has a node at a path that a client gave. A malformed path names no node, and is checked here before
// the tree sees it: the tree would report it as its caller's programming error, one line in the log for every request
// that a client sends.
bool clientNodeExists(const std::string &path) {
    return ekConfigIsValidAbsoluteNodePath(path.c_str()) && ekConfigTreeExistsNode(ek::Config::GLOBAL, path.c_str());
}

bool checkNodeExists(const std::string &path, Request &request) {
    if (clientNodeExists(path)) {
        return true;
    }
    sendError(request, NO_NODE);
    return false;
}

// Whether the node holds the attribute. A request may carry any number as its type: one that names no attribute type
// names no attribute, and never reaches the tree as one.
bool attributeExists(ekConfigNode node, const std::string &key, int type) {
    return isAttributeType(type) &&
           ekConfigNodeExistsAttribute(node, key.c_str(), static_cast<ekConfigAttributeType>(type));
}

bool checkAttributeExists(ekConfigNode node, const std::string &key, int type, Request &request) {
    if (attributeExists(node, key, type)) {
        return true;
    }
    sendError(request, NO_ATTRIBUTE);
    return false;
}

// The request's type when it names one, else the attribute's own (UNKNOWN for a missing key).
int resolveType(ekConfigNode node, const std::string &key, ConfigType requested) noexcept {
    if (requested != ConfigType::UNKNOWN) {
        return static_cast<int>(requested);
    }
    return ekConfigNodeGetAttributeType(node, key.c_str());
}

// The existing node a request names; nullopt once the request has its error reply.
std::optional<ek::Config::Node> findNode(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::string path = getName(message.node(), request);
    if (!checkNodeExists(path, request)) {
        return std::nullopt;
    }
    return ek::Config::GLOBAL.getNode(path);
}

// The attribute a request names: its node, its key and the type meant.
struct AttributeTarget {
    ek::Config::Node node;
    std::string key;
    int type;
};

// Node and key are both read before the node is looked up, so a missing member is reported ahead
// of a missing node. nullopt once the request has its error reply.
std::optional<AttributeTarget> findAttributeTarget(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::string path = getName(message.node(), request);
    std::string key = getName(message.key(), request);
    if (!checkNodeExists(path, request)) {
        return std::nullopt;
    }

    const ek::Config::Node node = ek::Config::GLOBAL.getNode(path);
    const int type = resolveType(node, key, message.type());
    return AttributeTarget{node, std::move(key), type};
}

struct AttributeText {
    std::string value;
    std::string ranges;
    int flags = 0;
    std::string description;
};

// The whole attribute (as GET and the tree dump send it) into a message.
void setAttributeFields(ConfigMessageFields &fields, int type, const AttributeText &attribute) {
    fields.type = static_cast<ConfigType>(type);
    fields.value = attribute.value;
    fields.ranges = attribute.ranges;
    fields.flags = attribute.flags;
    fields.description = attribute.description;
}

// Tree getters report a missing attribute as a serious error (an exception in the runtime); callers
// check existence first and catch what a concurrent removal still causes.
AttributeText readAttribute(ekConfigNode node, const std::string &key, int type) {
    const auto attributeType = static_cast<ekConfigAttributeType>(type);
    AttributeText text;

    const ekConfigAttributeValue value = ekConfigNodeGetAttribute(node, key.c_str(), attributeType);
    // A string value is a heap copy that must go even if the conversion throws.
    const ek::MallocPointer<char> stringValue((attributeType == EK_CONFIG_STRING) ? value.stringValue : nullptr);
    text.value = takeText(ekConfigHelperValueToStringConverter(attributeType, value));

    text.ranges = takeText(ekConfigHelperRangesToStringConverter(
        attributeType, ekConfigNodeGetAttributeRanges(node, key.c_str(), attributeType)));
    text.flags = ekConfigNodeGetAttributeFlags(node, key.c_str(), attributeType);
    text.description = takeText(ekConfigNodeGetAttributeDescription(node, key.c_str(), attributeType));
    return text;
}

// Module names that the module pattern accepts and that can also name a child of /mainloop/ (the
// pattern alone lets '.' through, which no node path may hold).
bool isValidModuleName(const std::string &name) {
    return ek::isValidName(name) && name.find('.') == std::string::npos;
}

bool moduleInMap(const std::string &name) {
    ek::MainData &mainData = ek::MainData::getGlobal();
    ek::ReadLock lock(ek::MainData::modulesLock);
    return mainData.modules.contains(name);
}

void handleNodeExists(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::string node = getName(message.node(), request);
    sendReply(request, ConfigAction::NODE_EXISTS, clientNodeExists(node) ? "true" : "false");
}

void handleAttributeExists(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::optional<AttributeTarget> target = findAttributeTarget(message, request);
    if (!target) {
        return;
    }

    const bool exists = attributeExists(target->node, target->key, target->type);
    sendReply(request, ConfigAction::ATTR_EXISTS, exists ? "true" : "false");
}

void handleGetChildren(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::optional<ek::Config::Node> node = findNode(message, request);
    if (!node) {
        return;
    }

    sendReply(request, ConfigAction::GET_CHILDREN, join(node->getChildNames()));
}

void handleGetAttributes(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::optional<ek::Config::Node> node = findNode(message, request);
    if (!node) {
        return;
    }

    const std::vector<std::string> keys = node->getAttributeKeys();
    if (keys.empty()) {
        sendError(request, NO_ATTRIBUTES);
        return;
    }

    sendReply(request, ConfigAction::GET_ATTRIBUTES, join(keys));
}

// GET_TYPE, GET_RANGES, GET_FLAGS, GET_DESCRIPTION and GET all answer with the whole attribute.
void handleGet(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::optional<AttributeTarget> target = findAttributeTarget(message, request);
    if (!target || !checkAttributeExists(target->node, target->key, target->type, request)) {
        return;
    }

    const AttributeText attribute = readAttribute(target->node, target->key, target->type);
    ConfigMessageFields fields = replyFields(request, message.action());
    setAttributeFields(fields, target->type, attribute);
    sendReply(request, fields);
}

// Attribute keys as the XML import accepts them: plain keys and hidden modifier keys.
bool isValidAttributeKey(const std::string &key) {
    static const std::regex KEY("^_?[a-zA-Z][a-zA-Z-_\\d\\.]*$", std::regex::ECMAScript);
    return std::regex_match(key, KEY);
}

// The shortest prefix of an absolute path that names no node yet (empty when the whole path exists): what an
// import-mode write is about to create, and what a failed one removes again.
std::string firstMissingNode(const std::string &path) {
    for (size_t end = path.find('/'); end != std::string::npos; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end + 1);
        if (!clientNodeExists(prefix)) {
            return prefix;
        }
    }
    return {};
}

void removeCreatedNode(const std::string &path) {
    if (!path.empty() && clientNodeExists(path)) {
        ek::Config::GLOBAL.getNode(path).removeNode();
    }
}

// The fixed text of the refusal; where the tree says what the attribute takes and which text it refused ("attribute
// 'k' of '/n/' (int) takes a whole number from 1 to 1000, not '5000'"), or that the attribute is a value of an import
// that no option took ("attribute 'k' of '/n/' names no option of the module (did you mean 'K'?)"), that follows it.
void sendPutError(Request &request, int error, const std::string &problem) {
    std::string_view text = UNKNOWN_ERROR;
    switch (error) {
    case EINVAL:
        text = CANNOT_CONVERT;
        break;
    case EPERM:
        text = problem.empty() ? READ_ONLY : NOT_DECLARED;
        break;
    case ERANGE:
        text = OUT_OF_RANGE;
        break;
    case EILSEQ:
        text = VALUE_HAS_NUL;
        break;
    default:
        break;
    }
    if (problem.empty() || (error != EINVAL && error != ERANGE && error != EPERM)) {
        sendError(request, text);
        return;
    }
    text.remove_suffix(1);
    sendError(request, fmt::format("{:s}: {:s}.", text, problem));
}

// Writes the text to the attribute, read exactly; false with errno and what the tree said of the text. The text goes
// with its length: the tree refuses one holding a NUL, which a C text would silently end there.
bool writeExactly(ekConfigNode node, const std::string &key, ekConfigAttributeType type, const std::string &value,
                  std::string &problem) {
    char *problemText = nullptr;
    errno = 0;
    const bool written =
        ekConfigNodeSizedTextToAttribute(node, key.c_str(), ekConfigHelperTypeToStringConverter(type), value.data(),
                                         value.size(), false, EK_CONFIG_TEXT_EXACT, &problemText);
    const int error = errno;
    problem = takeText(problemText);
    errno = error;
    return written;
}

// An import below a node that does not exist yet creates a new attribute there: the same write on the same path of a
// scratch tree tells whether the text is taken, before anything is created in the real tree. Nodes made and removed
// again would stay in memory until the process ends (other threads may still hold them), so a client sending refused
// writes again and again would grow the tree for ever.
bool takenOnNewNode(const std::string &path, const std::string &key, ekConfigAttributeType type,
                    const std::string &value, std::string &problem) {
    const std::unique_ptr<ek_config_tree, decltype(&ekConfigTreeDelete)> scratch(ekConfigTreeNew(),
                                                                                 &ekConfigTreeDelete);
    if (!scratch) {
        throw std::bad_alloc();
    }
    return writeExactly(ek::Config::Tree(scratch.get()).getNode(path), key, type, value, problem);
}

// Every check that needs no new node comes before the import creates one, and a write that still fails removes
// what it created: a refused PUT leaves the tree as it was.
void handlePut(const ConfigActionDataFlatbuffer &message, Request &request) {
    const bool importMode = (message.flags() & ek::Config::IMPORTED) != 0;
    const std::string path = getName(message.node(), request);
    const std::string key = getName(message.key(), request);
    if (!importMode && !checkNodeExists(path, request)) {
        return;
    }
    if (importMode && !ekConfigIsValidAbsoluteNodePath(path.c_str())) {
        sendError(request, INVALID_PATH);
        return;
    }
    const std::string createdNode = importMode ? firstMissingNode(path) : std::string();
    const bool nodeExists = createdNode.empty();

    std::optional<ek::Config::Node> node;
    if (nodeExists) {
        node = ek::Config::GLOBAL.getNode(path);
    }
    const int type = node ? resolveType(*node, key, message.type()) : static_cast<int>(message.type());
    const std::string value = getString(message.value(), request, true);

    if (!importMode && !checkAttributeExists(*node, key, type, request)) {
        return;
    }
    // Only import mode gets here without a type: a key that does not exist, sent without one.
    if (!isAttributeType(type)) {
        sendError(request, CANNOT_CONVERT);
        return;
    }
    const auto attributeType = static_cast<ekConfigAttributeType>(type);
    const bool attributeExists = node && ekConfigNodeExistsAttribute(*node, key.c_str(), attributeType);
    if (!attributeExists && !isValidAttributeKey(key)) {
        sendError(request, INVALID_KEY);
        return;
    }
    std::string problem;
    if (!node) {
        if (!takenOnNewNode(path, key, attributeType, value, problem)) {
            sendPutError(request, errno, problem);
            return;
        }
        node = ek::Config::GLOBAL.getNode(path);
    }
    const bool written = writeExactly(*node, key, attributeType, value, problem);
    const int error = errno;

    // A read-only attribute keeps its value on import: the file's value is not an error.
    if (written || (importMode && error == EPERM)) {
        sendReply(request, ConfigAction::PUT);
        return;
    }

    removeCreatedNode(createdNode);
    sendPutError(request, error, problem);
}

void handleAddModule(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::string name = getName(message.node(), request);
    const std::string library = getName(message.key(), request);

    if (!isValidModuleName(name)) {
        sendError(request, INVALID_NAME);
        return;
    }

    const std::string modulePath = ek::modulePath(name);
    if (clientNodeExists(modulePath)) {
        sendError(request, NAME_IN_USE);
        return;
    }

    std::vector<std::string> libraries;
    if (ekConfigTreeExistsNode(ek::Config::GLOBAL, "/system/modules/")) {
        libraries = ek::Config::GLOBAL.getNode("/system/modules/").getChildNames();
    }
    if (std::find(libraries.begin(), libraries.end(), library) == libraries.end()) {
        sendError(request, NO_LIBRARY);
        return;
    }

    // A module that could not be constructed has been logged and its node removed again.
    if (!ek::addModule(name, library, true)) {
        sendError(request, MODULE_NOT_CREATED);
        return;
    }

    sendReply(request, ConfigAction::ADD_MODULE);
}

void handleRemoveModule(const ConfigActionDataFlatbuffer &message, Request &request) {
    const std::string name = getName(message.node(), request);

    // Only a module: a name with '/' would name a node inside one, and a plain node under
    // /mainloop/ has no module to stop.
    const std::string modulePath = ek::modulePath(name);
    if (!isValidModuleName(name) || !clientNodeExists(modulePath) || !moduleInMap(name)) {
        sendError(request, NAME_NOT_IN_USE);
        return;
    }

    ek::removeModule(name);
    sendReply(request, ConfigAction::REMOVE_MODULE);
}

void handleAddPushClient(Request &request) {
    // On the list before the reply is queued: a client that has its reply gets every change made after it.
    // Notifications reach this thread as posted handlers, so none can be queued before the reply.
    request.client->addPushClient();
    sendReply(request, ConfigAction::ADD_PUSH_CLIENT, std::to_string(request.client->getClientID()));
}

void handleRemovePushClient(Request &request) {
    // Off the list first, so no notification follows the reply.
    request.client->removePushClient();
    sendReply(request, ConfigAction::REMOVE_PUSH_CLIENT);
}

// A tree dump that goes out a part at a time, pre-order from the root with children in name order. The next part is
// built only once the previous one has been written, so a client that does not read holds one part, and other
// clients are served between parts. Removed nodes stay valid handles without attributes or children, so a walk
// that meets one simply finds nothing below it.
class TreeDump : public std::enable_shared_from_this<TreeDump> {
public:
    TreeDump(std::shared_ptr<ConfigServerConnection> client, uint64_t id) : client_(std::move(client)), id_(id) {
        pending_.push_back(ek::Config::GLOBAL.getNode("/"));
    }

    // Runs on the server's thread, first from the request, then after each written part.
    void sendNextPart() noexcept {
        client_->makeCurrentClient();
        try {
            std::vector<ConfigServerConnection::Message> part;
            size_t bytes = 0;
            while (bytes < ConfigServerConnection::DUMP_PART_BYTES && addNextEntry(part, bytes)) {
            }

            if (part.empty()) {
                ConfigMessageFields fields;
                fields.action = ConfigAction::DUMP_TREE;
                fields.id = id_;
                client_->writeMessage(ek::net::buildConfigMessage(fields));
                return;
            }
            client_->writeStreamPart(std::move(part), [self = shared_from_this()] { self->sendNextPart(); });
        } catch (const std::exception &error) {
            // The error reply ends the stream, as the end mark would.
            try {
                ConfigMessageFields fields;
                fields.id = id_;
                client_->writeMessage(buildErrorMessage(fields, error.what()));
            } catch (const std::exception &) {
                client_->close();
            }
        }
    }

private:
    // The node being sent and its attributes still to come.
    struct Current {
        ekConfigNode node;
        std::string path;
        std::vector<std::string> keys;
        size_t nextKey = 0;
    };

    // False once the whole tree has been walked.
    bool addNextEntry(std::vector<ConfigServerConnection::Message> &part, size_t &bytes) {
        if (current_ && current_->nextKey == current_->keys.size()) {
            current_.reset();
        }

        ConfigMessageFields fields;
        fields.id = id_;
        if (!current_) {
            if (pending_.empty()) {
                return false;
            }
            const ek::Config::Node node = pending_.back();
            pending_.pop_back();
            current_ = Current{node, ekConfigNodeGetPath(node), node.getAttributeKeys()};
            const std::vector<ek::Config::Node> children = node.getChildren();
            pending_.insert(pending_.end(), children.rbegin(), children.rend());

            fields.action = ConfigAction::DUMP_TREE_NODE;
            fields.node = current_->path;
        } else {
            const std::string &key = current_->keys[current_->nextKey++];
            const int type = ekConfigNodeGetAttributeType(current_->node, key.c_str());
            if (!isAttributeType(type)) {
                return true; // removed meanwhile
            }
            AttributeText attribute;
            try {
                attribute = readAttribute(current_->node, key, type);
            } catch (const std::exception &) {
                return true; // removed between the type and the value
            }
            fields.action = ConfigAction::DUMP_TREE_ATTR;
            fields.node = current_->path;
            fields.key = key;
            setAttributeFields(fields, type, attribute);
            return addEntry(fields, part, bytes);
        }
        return addEntry(fields, part, bytes);
    }

    bool addEntry(const ConfigMessageFields &fields, std::vector<ConfigServerConnection::Message> &part,
                  size_t &bytes) {
        auto message = ek::net::buildConfigMessage(fields);
        if (!ek::net::configMessageFits(*message)) {
            // Said once for each such entry, then counted: any client can ask for dumps again and again.
            const std::string entry = fmt::format("{:s}{:s}", fields.node.value_or(""), fields.key.value_or(""));
            client_->reportFault(
                "tree dump skips " + entry, ek::logLevel::WARNING,
                fmt::format("Client {:d}: tree dump skips '{:s}': {:d} bytes exceed the maximum message size.",
                            client_->getClientID(), entry, ek::net::configMessageBodySize(*message)));
            return true;
        }
        bytes += message->GetSize();
        part.push_back(std::move(message));
        return true;
    }

    std::shared_ptr<ConfigServerConnection> client_;
    uint64_t id_;
    std::vector<ekConfigNode> pending_;
    std::optional<Current> current_;
};

void handleDumpTree(Request &request) {
    // The stream's last part queues the reply.
    request.replied = true;
    std::make_shared<TreeDump>(request.client, request.id)->sendNextPart();
}

void handleGetClientID(Request &request) {
    ConfigMessageFields fields;
    fields.action = ConfigAction::GET_CLIENT_ID;
    fields.id = request.client->getClientID();
    sendReply(request, fields);
}

void logRequest(const ConfigActionDataFlatbuffer &message, const Request &request) {
    if (!debugLogged()) {
        return;
    }
    const auto text = [](const flatbuffers::String *member) {
        return (member == nullptr) ? std::string_view() : member->string_view();
    };
    ek::Log(
        ek::logLevel::DEBUG,
        "Client {:d}: handling request ID: {:d} - Action: {:s} - NodeEvents: {:s} - AttrEvents: {:s} - Node: {:s} - "
        "Key: {:s} - Type: {:s} - Value: {:s}.",
        request.client->getClientID(), request.id, ek::EnumNameConfigAction(message.action()),
        ek::EnumNameConfigNodeEvents(message.nodeEvents()), ek::EnumNameConfigAttributeEvents(message.attrEvents()),
        text(message.node()), text(message.key()), ek::EnumNameConfigType(message.type()), text(message.value()));
}

void dispatch(const ConfigActionDataFlatbuffer &message, const flatbuffers::Table &table, Request &request) {
    if (!table.CheckField(ConfigActionDataFlatbuffer::VT_ACTION)) {
        sendError(request, UNKNOWN_ACTION);
        return;
    }

    switch (message.action()) {
    case ConfigAction::NODE_EXISTS:
        handleNodeExists(message, request);
        break;
    case ConfigAction::ATTR_EXISTS:
        handleAttributeExists(message, request);
        break;
    case ConfigAction::GET_CHILDREN:
        handleGetChildren(message, request);
        break;
    case ConfigAction::GET_ATTRIBUTES:
        handleGetAttributes(message, request);
        break;
    case ConfigAction::GET_TYPE:
    case ConfigAction::GET_RANGES:
    case ConfigAction::GET_FLAGS:
    case ConfigAction::GET_DESCRIPTION:
    case ConfigAction::GET:
        handleGet(message, request);
        break;
    case ConfigAction::PUT:
        handlePut(message, request);
        break;
    case ConfigAction::ADD_MODULE:
        handleAddModule(message, request);
        break;
    case ConfigAction::REMOVE_MODULE:
        handleRemoveModule(message, request);
        break;
    case ConfigAction::ADD_PUSH_CLIENT:
        handleAddPushClient(request);
        break;
    case ConfigAction::REMOVE_PUSH_CLIENT:
        handleRemovePushClient(request);
        break;
    case ConfigAction::DUMP_TREE:
        handleDumpTree(request);
        break;
    case ConfigAction::GET_CLIENT_ID:
        handleGetClientID(request);
        break;
    default:
        sendError(request, UNKNOWN_ACTION);
        break;
    }
}

} // namespace

void ConfigServerHandleRequest(const std::shared_ptr<ConfigServerConnection> &client,
                               std::shared_ptr<uint8_t[]> message, size_t messageSize) {
    (void)messageSize; // verified by the connection
    const auto *request = ek::GetSizePrefixedConfigActionDataFlatbuffer(message.get());
    const auto *table = flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(message.get());

    Request state{client, request->id()};
    try {
        logRequest(*request, state);
        dispatch(*request, *table, state);
    } catch (const RequestAborted &) {
        // Its error reply is queued.
    } catch (const std::exception &error) {
        // A tree error (a node or attribute removed by another thread meanwhile) still gets its one reply.
        if (!state.replied) {
            try {
                sendError(state, error.what());
            } catch (const std::exception &) {
                // Nothing more can be done for this client; it gets no reply and is dropped.
            }
        }
    } catch (...) {
        if (!state.replied) {
            sendError(state, UNKNOWN_ERROR);
        }
    }
}
