#pragma once
// Error kinds shared by the whole code base. Every ordinary error derives
// from common::Error (a std::runtime_error) and reports its kind's name.
// Interruptions do not derive from std::exception, so `catch (const
// std::exception&)` never swallows them.

#include <stdexcept>
#include <string>

namespace common {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    virtual const char* kind() const noexcept { return "Error"; }
};

#define COMMON_ERROR_KIND(Name, Base)                                          \
    class Name : public Base {                                                 \
    public:                                                                    \
        explicit Name(const std::string& message) : Base(message) {}          \
        const char* kind() const noexcept override { return #Name; }           \
    };

COMMON_ERROR_KIND(TypeError, Error)
COMMON_ERROR_KIND(ValueError, Error)
COMMON_ERROR_KIND(RuntimeError, Error)
COMMON_ERROR_KIND(NotImplementedError, RuntimeError)
COMMON_ERROR_KIND(KeyError, Error)
COMMON_ERROR_KIND(OSError, Error)
COMMON_ERROR_KIND(FileNotFoundError, OSError)
COMMON_ERROR_KIND(NotADirectoryError, OSError)
COMMON_ERROR_KIND(IsADirectoryError, OSError)
COMMON_ERROR_KIND(PermissionError, OSError)
COMMON_ERROR_KIND(FileExistsError, OSError)
COMMON_ERROR_KIND(TimeoutError, OSError)
COMMON_ERROR_KIND(UnicodeDecodeError, ValueError)

#undef COMMON_ERROR_KIND

// Raises the OSError subclass matching `err` (an errno value), with a message
// of the form "[Errno 2] No such file or directory: 'path'".
[[noreturn]] void raise_os_error(int err, const std::string& path);

// The kind's name of any exception: Error::kind() for ours, "Exception" else.
std::string kind_of(const std::exception& e);

// Interruptions: not std::exception, so ordinary handlers let them pass.
struct Interruption {
    virtual ~Interruption() = default;
    virtual const char* kind() const noexcept = 0;
};
struct Cancelled : Interruption {
    const char* kind() const noexcept override { return "CancelledError"; }
};
struct KeyboardInterrupt : Interruption {
    const char* kind() const noexcept override { return "KeyboardInterrupt"; }
};
struct SystemExit : Interruption {
    explicit SystemExit(int c) : code(c) {}
    int code;
    const char* kind() const noexcept override { return "SystemExit"; }
};

}  // namespace common
