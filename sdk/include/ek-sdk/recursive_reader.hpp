#pragma once

// Running a reader that recurses once per level of the document it reads (the XML reader of the configuration tree,
// the image library's file storage parser) where the stack it may need is there, whatever the document holds. No
// reader can nest deeper than its document has bytes, so a stack of the document's length times the reader's stack
// use per level, plus a margin, holds any document of that length; a reader's callers bound the length, which bounds
// that stack. The stack use per level of each reader is measured by the tests of every build.

#include "ek-sdk/portable.h"

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace ek {

// What a reader needs besides its levels: the call into it, building its error texts, the allocator and the
// sanitizers' bookkeeping.
inline constexpr size_t READER_STACK_MARGIN = size_t{1} << 20;

// The stack that a reader using `stackPerLevel` bytes per level may need for a document that can nest at most
// `levels` deep: its length in bytes, or fewer where every level opens with a byte of its own kind.
constexpr size_t readerStack(size_t levels, size_t stackPerLevel) {
    return levels * stackPerLevel + READER_STACK_MARGIN;
}

// Why a document was not read when no thread with its reader's stack of `stackBytes` could be made.
inline std::string noReaderStack(size_t stackBytes, const std::error_code &error) {
    constexpr size_t MIB = size_t{1} << 20;
    return "no thread with the " + std::to_string((stackBytes + MIB - 1) / MIB) +
           " MiB of stack its reading may need (" + error.message() + ")";
}

// The result of `call`, run on a thread of its own with a stack of `stackBytes` (and waited for); or why no such
// thread could be made. What the call throws is thrown again, unchanged, on the calling thread.
template <typename Call>
std::expected<std::invoke_result_t<Call &>, std::error_code> callOnStack(size_t stackBytes, Call &&call) {
    using Result = std::invoke_result_t<Call &>;
    struct Job {
        std::remove_reference_t<Call> *call;
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
        std::exception_ptr failure{};
    };
    Job job{&call};
    const int error = portable_thread_run_with_stack(
        stackBytes,
        [](void *argument) {
            Job &running = *static_cast<Job *>(argument);
            try {
                if constexpr (std::is_void_v<Result>) {
                    std::invoke(*running.call);
                } else {
                    running.result.emplace(std::invoke(*running.call));
                }
            } catch (...) {
                running.failure = std::current_exception();
            }
        },
        &job);
    if (error != 0) {
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    if (job.failure) {
        std::rethrow_exception(job.failure);
    }
    if constexpr (std::is_void_v<Result>) {
        return {};
    } else {
        return std::move(*job.result);
    }
}

} // namespace ek
