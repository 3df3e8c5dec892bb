#pragma once
// One run at a time on a docs folder. A run that writes pages sets pages
// aside, restores what an interrupted run set aside and saves the module
// tree as it goes: a second run on the same folder would take the first's
// set-aside pages for an interrupted run's and plan from its half-saved
// tree. So a run holds the folder's lock, and a second one stops at once.
//
// The lock is an flock(2) on DOCS/.lorewick.lock, which names the holder's
// process id. The kernel lets go of it when the holder dies however it
// dies, so a lock left by a process that is gone is simply taken over.

#include <string>

#include "common/errors.hpp"

namespace lorewick::docs_lock {

inline constexpr const char* LOCK_FILENAME = ".lorewick.lock";

// The folder is in use by another run: "another lorewick run is using DOCS
// (pid N)".
class FolderInUse : public common::RuntimeError {
public:
    using common::RuntimeError::RuntimeError;
};

class DocsLock {
public:
    // Takes the lock of the folder `docs`; throws FolderInUse when another
    // process holds it, OSError when the lock file cannot be made (a link
    // or anything but a regular file at its name is refused, never
    // followed). A folder that does not exist takes no lock: there is
    // nothing in it to share.
    explicit DocsLock(const std::string& docs);
    // Removes the lock file and lets go of the lock.
    ~DocsLock();
    DocsLock(const DocsLock&) = delete;
    DocsLock& operator=(const DocsLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace lorewick::docs_lock
