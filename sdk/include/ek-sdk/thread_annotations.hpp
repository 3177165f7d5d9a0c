#pragma once

// Clang's thread-safety attributes, with which the code states which lock guards which data, which functions need
// it and which lock comes after which (docs/locking.md); `-Wthread-safety` checks them, the order under
// `-Wthread-safety-beta` (scripts/check-thread-safety.sh). Other compilers see nothing.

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
// The order of locks, stated on a lock member's declaration: `Mutex b EK_ACQUIRED_AFTER(a);` forbids taking `a`
// while `b` is held. The rule binds the declarations, not the objects: it holds for the members of every object of
// the class, and for a lock named through another object (`device.configLock`, or an accessor marked
// EK_RETURN_CAPABILITY) it binds that member in every object. The analysis looks at one function at a time: it sees
// an inversion where one function body holds (or requires) the one lock and takes the other.
#define EK_ACQUIRED_AFTER(...) EK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define EK_ACQUIRED_BEFORE(...) EK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define EK_NO_THREAD_SAFETY_ANALYSIS EK_THREAD_ANNOTATION(no_thread_safety_analysis)
