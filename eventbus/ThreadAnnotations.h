// Clang's thread-safety attributes: which mutex guards a member, which
// locks a method needs. Checked by clang with -Wthread-safety; other
// compilers see nothing.
#ifndef DVRCORE_EVENTBUS_THREADANNOTATIONS_H
#define DVRCORE_EVENTBUS_THREADANNOTATIONS_H

#if defined(__clang__)
// Under clang each macro below becomes the matching thread-safety attribute, which -Wthread-safety
// checks.
#define DVR_THREAD_ANNOTATION(x) __attribute__((x))
#else
// On other compilers every macro expands to nothing, so the annotated code compiles unchanged.
#define DVR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DVR_THREAD_ANNOTATION(capability(x))
// Marks RAII lock classes such as MutexLock, so the analysis treats the constructor as taking the
// lock and the destructor as releasing it.
#define SCOPED_CAPABILITY DVR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DVR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DVR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DVR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DVR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DVR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DVR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DVR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DVR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DVR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Declares that the caller must not hold the mutex, as with the gate's methods, which take it
// themselves.
#define EXCLUDES(...) DVR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DVR_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS DVR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // DVRCORE_EVENTBUS_THREADANNOTATIONS_H
