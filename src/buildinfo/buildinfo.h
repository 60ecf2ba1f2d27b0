// What the build knows of itself: the version text, the git revision of the
// tree it was built from, and the compiler. Filled in by the build
// (buildinfo.cpp.in, made anew when the revision changes).
#ifndef CORVANE_BUILDINFO_BUILDINFO_H_
#define CORVANE_BUILDINFO_BUILDINFO_H_

namespace buildinfo {

// The version text built into the binary (-DCORVANE_VERSION; the project's
// version unless the build says otherwise).
const char* Version();
// The abbreviated commit of the tree that was built, followed by "-dirty"
// when it had uncommitted changes to files git tracks; "unknown" when the
// tree was not a git checkout (a source package) or git was not there.
const char* Revision();
// The compiler's name and version, as CMake reports them ("GNU 12.2.0").
const char* Compiler();

}  // namespace buildinfo

#endif  // CORVANE_BUILDINFO_BUILDINFO_H_
