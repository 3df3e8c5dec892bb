#pragma once
// What a program keeps when the file its user named for paid work (a run's
// trajectory, an update's record) cannot be written once that work is done:
// the folder was removed meanwhile, the file system filled up, the place no
// longer passes. The data then goes to a new file of the runner's own, in a
// folder no other user may write to, under a name no one can guess: nobody
// can plant that file beforehand, lead the write elsewhere, or read it.

#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/files.hpp"

namespace common::kept_file {

// Keeps `data` in a new file, mode 0600, made with O_EXCL and named after
// `name`, whose extensions stay at the end ("trajectory.traj.json" gives
// "trajectory-<UTC time>-<random>.traj.json").
// The places, tried in turn:
// - ~/.<program>/unsaved/ (made 0700): the home folder must be the runner's
//   or root's, ~/.<program> and unsaved the runner's, none of them writable
//   by anyone else, and neither of the last two a link;
// - a new 0700 folder "<program>-unsaved-<random>" in $TMPDIR (when that is
//   an absolute path), then in /tmp: a folder of root's or the runner's
//   that has the sticky bit if others may write to it. /tmp is tried once,
//   whatever $TMPDIR says.
// Returns the new file's path as the folder it was made in is reached
// then, with no link on the way: no owner of a link on the way given can
// lead that name elsewhere afterwards. A place that fails keeps no part of
// the data; OSError naming each place's failure when none takes it.
std::string keep(std::string_view program, std::string_view name, std::string_view data);

// A named write that failed, and what became of its data. what() is the
// write's own error.
class NotWrittenError : public OSError {
public:
    NotWrittenError(const std::string& failure, std::optional<std::string> kept_in, std::string why_not_kept)
        : OSError(failure), kept_in_(std::move(kept_in)), why_not_kept_(std::move(why_not_kept)) {}
    const std::optional<std::string>& kept_in() const { return kept_in_; }
    // "<what> is kept in <path> instead", or "<what> could not be kept
    // elsewhere either (<why>)".
    std::string kept_line(std::string_view what) const;

private:
    std::optional<std::string> kept_in_;
    std::string why_not_kept_;
};

// common::files::write_named_file(path, data, missing); when that write
// fails, whatever the reason, `data` is kept as keep(program, name, data)
// keeps it and NotWrittenError is raised.
void write_named_or_keep(const std::string& path, std::string_view data, std::string_view program,
                         std::string_view name, files::MissingFolders missing = files::MissingFolders::refused);

}  // namespace common::kept_file
