#pragma once
// The private folder of an agent run ("kro-claude-XXXXXX" under the
// temporary folder, mode 0700) holds what the run hands its program: the
// system prompt and the tool servers' configuration with their bearer
// tokens. A run removes it as it ends; a run that is killed cannot. So the
// folder holds a lock file that its run keeps locked (flock(2)) as long as
// it lives, and the kernel lets go of that lock however the run ends: the
// next run of the same user finds the folder unlocked and removes it. A
// lock is sound across processes, users' sessions and containers sharing
// the folder, where a process id may name another process or none.

#include <string>
#include <string_view>
#include <vector>

namespace kro::providers::run_folder {

// The lock file in every run folder; it names the run's process id once the
// run holds it.
inline constexpr std::string_view LOCK_FILENAME = ".kro-run.lock";

// What a run folder's name starts with.
inline constexpr std::string_view NAME_PREFIX = "kro-";

class RunFolder {
public:
    // A new folder "<TMPDIR or /tmp>/<prefix>XXXXXX" (mode 0700) whose lock
    // this object holds. The first folder a process makes sweeps the stale
    // ones first (sweep_stale). `prefix` starts with NAME_PREFIX.
    explicit RunFolder(std::string_view prefix);
    // Removes the folder with everything in it, then lets go of the lock.
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int lock_fd_ = -1;
};

// The folder run folders are made in: TMPDIR, else /tmp.
std::string temp_root();

// Removes from `root` every run folder of this user whose run is gone: a
// folder (never a link) named NAME_PREFIX..., owned by this user, whose
// lock file no process holds and names the run that held it. A lock file
// that names no run yet belongs to a run still making its folder, unless
// it is over an hour old. Folders without a lock file are not run folders
// and stay. Returns the paths removed.
std::vector<std::string> sweep_stale(const std::string& root);

}  // namespace kro::providers::run_folder
