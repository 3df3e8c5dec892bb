/*
 * Turns an errno value into a thrown error of the matching kind, with a readable message. It also
 * names the kind of any caught exception.
 */
#include "common/errors.hpp"

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace common {

void raise_os_error(int err, const std::string& path) {
    std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
    // A path from outside may be megabytes long: quote its start only.
    if (!path.empty()) message += ": " + repr_prefix(path, 1024);
    switch (err) {
        case ENOENT: throw FileNotFoundError(message);
        case ENOTDIR: throw NotADirectoryError(message);
        case EISDIR: throw IsADirectoryError(message);
        // Both "permission denied" and "operation not permitted" surface as PermissionError.
        case EACCES:
        case EPERM: throw PermissionError(message);
        case EEXIST: throw FileExistsError(message);
        case ETIMEDOUT: throw TimeoutError(message);
        default: throw OSError(message);
    }
}

std::string kind_of(const std::exception& e) {
    if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
    // Standard library errors get the nearest of our kind names, so reports use one vocabulary.
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    return "Exception";
}

}  // namespace common
