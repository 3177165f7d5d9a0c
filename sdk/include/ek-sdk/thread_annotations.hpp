#pragma once

// Clang's thread-safety attributes, with which the code states which lock guards which data and which
// functions need it (docs/locking.md); `-Wthread-safety` checks them. Other compilers see nothing.

#if defined(__clang__)
#define EK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define EK_THREAD_ANNOTATION(x)
#endif

#define EK_CAPABILITY(name) EK_THREAD_ANNOTATION(capability(name))
#define EK_SCOPED_CAPABILITY EK_THREAD_ANNOTATION(scoped_lockable)
#define EK_GUARDED_BY(lock) EK_THREAD_ANNOTATION(guarded_by(lock))
#define EK_PT_GUARDED_BY(lock) EK_THREAD_ANNOTATION(pt_guarded_by(lock))
#define EK_REQUIRES(...) EK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EK_REQUIRES_SHARED(...) EK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EK_ACQUIRE(...) EK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define EK_ACQUIRE_SHARED(...) EK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define EK_RELEASE(...) EK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EK_RELEASE_SHARED(...) EK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EK_RELEASE_GENERIC(...) EK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EK_TRY_ACQUIRE(...) EK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EK_TRY_ACQUIRE_SHARED(...) EK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EK_ASSERT_CAPABILITY(x) EK_THREAD_ANNOTATION(assert_capability(x))
#define EK_EXCLUDES(...) EK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define EK_RETURN_CAPABILITY(x) EK_THREAD_ANNOTATION(lock_returned(x))
#define EK_NO_THREAD_SAFETY_ANALYSIS EK_THREAD_ANNOTATION(no_thread_safety_analysis)
