#pragma once

// The records through which a module library presents itself to ek-runtime, the data
// type records, and the gateway functions through which a module reaches the runtime.

#include "ek-sdk/config_types.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Data types ----

// First and last timestamp (µs) and element count of one object. An object without
// elements reports -1 for both timestamps. As a request to unpack a time range,
// numElements -1 marks the record as such a range.
typedef struct ekTypeTimeElementExtractor {
    int64_t startTimestamp;
    int64_t endTimestamp;
    int64_t numElements;
} ekTypeTimeElementExtractor;

// The packed form is a FlatBuffers table: the builder is a flatbuffers::FlatBufferBuilder,
// the table a pointer to the type's root table. They are untyped here so that this header
// stays plain C and free of the FlatBuffers headers.

// Writes the object into the builder; returns the offset of its table (buffer not finished).
typedef uint32_t (*ekTypePackFunction)(void *toFlatBufferBuilder, const void *fromObject);
// Fills the object from its table.
typedef void (*ekTypeUnpackFunction)(void *toObject, const void *fromFlatBuffer);
// Creates an empty object of sizeOfObject bytes (the record's sizeOfType).
typedef void *(*ekTypeConstructFunction)(uint64_t sizeOfObject);
// Destroys an object made by the matching construct function.
typedef void (*ekTypeDestructFunction)(void *object);
// Time span and element count of an object.
typedef ekTypeTimeElementExtractor (*ekTypeTimeElementExtractorFunction)(const void *object);
// Unpacks only the elements inside the range [startTimestamp, endTimestamp].
typedef bool (*ekTypeUnpackTimeElementRangeFunction)(void *toObject, const void *fromFlatBuffer,
                                                     ekTypeTimeElementExtractor range);

// One data type of the type system. The texts and functions belong to whoever registered
// the type (the runtime for system types, the module library for user types); copies of
// the record keep pointing there.
typedef struct ekType {
    // The four identifier characters packed big-endian ("EVTS" is 0x45565453).
    uint32_t id;
    const char *identifier;
    const char *description;
    // Size of one in-memory object; 0 for the placeholders "NULL" and "ANYT".
    uint64_t sizeOfType;
    ekTypePackFunction pack;
    ekTypeUnpackFunction unpack;
    ekTypeConstructFunction construct;
    ekTypeDestructFunction destruct;
    ekTypeTimeElementExtractorFunction timeElementExtractor;
    ekTypeUnpackTimeElementRangeFunction unpackTimeElementRange;
} ekType;

// One data packet in flight between modules.
typedef struct ekTypedObject {
    uint32_t typeId;
    uint64_t objectSize;
    void *object;
} ekTypedObject;

// ---- Module records ----

// What the runtime passes to every module function. A module reads the two fields and
// hands the pointer back to the gateway unchanged: in ek-runtime it is the module
// instance itself.
typedef struct ekModuleDataS {
    ekConfigNode moduleNode;
    // Zero-filled block of the module's stateSize, allocated at every start; null for size 0.
    void *moduleState;
} ekModuleDataS;

typedef struct ekModuleDataS *ekModuleData;

// The module functions; only moduleRun is mandatory.
typedef struct ekModuleFunctionsS {
    bool (*moduleStaticInit)(ekModuleData moduleData);
    bool (*moduleInit)(ekModuleData moduleData);
    void (*moduleRun)(ekModuleData moduleData);
    void (*moduleConfig)(ekModuleData moduleData);
    void (*moduleExit)(ekModuleData moduleData);
} ekModuleFunctionsS;

// Static information of a module library, valid while the library is loaded.
typedef struct ekModuleInfoS {
    int32_t version;
    const char *description;
    size_t stateSize;
    const ekModuleFunctionsS *functions;
    // What the packets still queued on the module's inputs are to it when it stops. False: work to compute, which a
    // stop asked for drops (and counts), so that the stop ends soon. True: data the module exists to keep (a
    // recorder, an export), which every stop passes to run, as far as the queues hold it, unless the module failed.
    bool keepsQueuedInput;
} ekModuleInfoS;

typedef const struct ekModuleInfoS *ekModuleInfo;

// Selectors of a module library's optional hook entry.
enum ekModuleHooks {
    EK_HOOK_DEVICE_DISCOVERY = 0,
};

// Entry points a module library exports under exactly these names; the runtime looks them
// up by name: ekModuleGetInfo170 (required) and ekModuleGetHooks (optional).
typedef ekModuleInfo (*ekModuleGetInfo170Function)(void);
typedef void *(*ekModuleGetHooksFunction)(enum ekModuleHooks hook);

// ---- Gateway ----
// Every function below forwards to the runtime. A failure there is logged at ERROR as
// "<function>(): '<exception type> :: <message>'." and turns into the neutral result:
// nothing, null, false, or the "NULL" type record for the type lookups.

EK_SDK_EXPORT void ekModuleRegisterType(ekModuleData moduleData, ekType type);
EK_SDK_EXPORT void ekModuleRegisterOutput(ekModuleData moduleData, const char *name, const char *typeName);
EK_SDK_EXPORT void ekModuleRegisterInput(ekModuleData moduleData, const char *name, const char *typeName,
                                         bool optional);

// The output's pending packet (the same one until it is committed).
EK_SDK_EXPORT ekTypedObject *ekModuleOutputAllocate(ekModuleData moduleData, const char *name);
EK_SDK_EXPORT void ekModuleOutputCommit(ekModuleData moduleData, const char *name);

// The input's current packet, null when there is none; give it back with ekModuleInputDismiss.
EK_SDK_EXPORT const ekTypedObject *ekModuleInputGet(ekModuleData moduleData, const char *name);
// Advances the named input, or every input of the module for the empty name.
EK_SDK_EXPORT void ekModuleInputAdvance(ekModuleData moduleData, const char *name);
EK_SDK_EXPORT void ekModuleInputDismiss(ekModuleData moduleData, const char *name, const ekTypedObject *data);

// Time starts anew on every output of the module: what it commits from now on may lie before what it committed so far
// (a player moved back). Every input reading one of its outputs passes `mark` in order with the packets, once its
// module has taken everything committed before from every output of this module (the call waits for that, as a
// commit waits for room), so that a module reading several of them sees no packet of the earlier time after the mark.
// `mark` names the new time: a fresh one from ekModuleNewTimeMark, or the one a module's inputs passed, handed on.
EK_SDK_EXPORT void ekModuleOutputsNewTime(ekModuleData moduleData, uint64_t mark);
// A mark of a new time that the module's inputs passed since the last call, each mark once however many of its inputs
// passed it; 0 when there is none. An advance that passes a mark takes no packet: the input then has none.
EK_SDK_EXPORT uint64_t ekModuleInputsNewTime(ekModuleData moduleData);
// A new mark, unique in the process and never 0.
EK_SDK_EXPORT uint64_t ekModuleNewTimeMark(void);

// The output's information node.
EK_SDK_EXPORT ekConfigNode ekModuleOutputGetInfoNode(ekModuleData moduleData, const char *name);
// The information node of the output the input is connected to; for reading only.
EK_SDK_EXPORT ekConfigNode ekModuleInputGetInfoNode(ekModuleData moduleData, const char *name);
EK_SDK_EXPORT bool ekModuleInputIsConnected(ekModuleData moduleData, const char *name);

// Lookups see the system types and, for a user type, its first registration by any module.
EK_SDK_EXPORT ekType ekTypeSystemGetInfoByIdentifier(const char *typeIdentifier);
EK_SDK_EXPORT ekType ekTypeSystemGetInfoByID(uint32_t typeId);

// Hands one finished message to the runtime's log. level: ERROR 3, WARNING 4, INFO 6,
// DEBUG 7 (ek::logLevel). Catches nothing. Before the runtime is attached the message
// goes to stderr. A WARNING or ERROR logged by a module's code, or by a listener on its node (ekModuleBindNode), is
// that module's, and is said once as ekModuleLog says it.
EK_SDK_EXPORT void ekLog(int level, const char *message);

// As ekLog, but under the name and `logLevel` of the module whose data is given, whatever
// thread calls: for a module's own threads, device threads and attribute listeners, which run
// outside the module's calls. Null module data logs as ekLog does. A WARNING or ERROR whose text the module has
// said already, with no change of its configuration since (a writable attribute of its node or below but its
// `running`, written by anyone but the module's own code), is counted instead of logged: libeksdk keeps what each
// module said for the module's whole life, across its stops and starts (a looping source restarts the modules behind it
// on every pass). The count is logged as the text followed by " (repeated N times since the last report, M in all)"
// about once a minute while the repeats go on, and what is left when the configuration changes or the module's node is
// removed.
EK_SDK_EXPORT void ekModuleLog(ekModuleData moduleData, int level, const char *message);

// A line that says the module's state changes: it is disabled, stops or gives up. A change is no repeat: it is logged
// every time, and once its text was said (since the module's configuration last changed) as that text followed by
// " (said first at <local time of the first>, N times in all)". Below WARNING (DEBUG: the module's own line before
// it gave the reason), the module's latest WARNING or ERROR is that reason: when it was counted rather than logged,
// it is logged now in the same form, at its level, so that no change passes without a line. level and null texts:
// as ekModuleLog; null module data logs through ekLog.
EK_SDK_EXPORT void ekModuleLogChange(ekModuleData moduleData, int level, const char *message);

// Tells libeksdk which node the module data stands for (its moduleNode), once the host made it: WARNING and ERROR
// lines logged while a listener on that node or below runs (on any thread: the configuration server's, another
// module's) are that module's, said once as ekModuleLog says them. Until the node is removed.
EK_SDK_EXPORT void ekModuleBindNode(ekModuleData moduleData);

// One occurrence of a message that a failure of the module repeats: for every packet of a damaged file, for every
// image a full disk refuses, on every start of a module that a looping source restarts. The first occurrence is
// logged as it is; later ones are counted, as ekModuleLog counts a text said again, and logged about once a minute
// as the latest text followed by " (repeated N times since the last report, M in all)". `topic` names what fails
// (one run of repeats per topic and module), `reason` why: another reason for the same topic first logs what the run
// before it counted and not yet reported, then starts a run of its own. The count is kept by libeksdk for the
// module's whole life, across its stops and starts, and what is not yet reported is logged when the module's
// configuration changes or its node is removed. level: as ekLog. Null texts count as empty; null module data logs
// every occurrence through ekLog.
EK_SDK_EXPORT void ekModuleReportRepeated(ekModuleData moduleData, int level, const char *topic, const char *reason,
                                          const char *message);

// The run of repeats of `topic` ended (what failed works again, or its input ended): what it counted and did not
// report yet is logged now, and the next occurrence is logged as new.
EK_SDK_EXPORT void ekModuleReportRepeatedEnd(ekModuleData moduleData, const char *topic);

// Reports that the module failed and stops it, from any thread: its `running` becomes false, run is not called again
// and its stop passes it none of the packets still queued (exit is still called). This, not what was logged, is how
// the runtime tells a failure from a module that stops itself because its work is done. `cause` is the reason the
// module has already logged under its own name (null or empty: it logged none); the runtime's own line about the
// failed call is then only a DEBUG line, and a failed static initialisation is reported with it. A failure is a change
// of the module's state, said every time: with a cause, the module's latest WARNING or ERROR (its reason) is logged
// again, pointing at its first, when it was counted rather than logged, or when it gave the reason of a failure before
// and was not said since. Without a runtime it writes `running` false.
EK_SDK_EXPORT void ekModuleFailed(ekModuleData moduleData, const char *cause);

// The calling thread runs the static initialisation of `moduleData` (null: it has ended). The WARNING and ERROR lines
// it logs without naming a module stay the runtime's lines, but are the module's for the rule of ekModuleLog: said
// once, and the reason of a failure that follows (a start that fails for a file the static initialisation named
// already). Called by the host around the module's static initialisation.
EK_SDK_EXPORT void ekModuleStaticInitRuns(ekModuleData moduleData);

// Whether the module's latest WARNING or ERROR holds `text` (not empty): a line about a failure for that reason would
// say it twice, and is only a DEBUG line (the module glue's "moduleInit(): '...', disabling module."), ekModuleFailed
// saying the reason again where the rule above asks for it.
EK_SDK_EXPORT bool ekModuleSaidLast(ekModuleData moduleData, const char *text);

#ifdef __cplusplus
}
#endif
