#pragma once
// What a repository or a shared home folder may hold at the place of a file
// a program keeps for itself: a FIFO (a reader that opens it waits for a
// writer that never comes), a link to a device that never ends, a sparse
// file of gigabytes that costs nothing to make. A reader refuses each before
// it reads a byte, saying `refusal`.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.hpp"

namespace test_support {

struct PlantedFile {
    const char* name;
    void (*plant)(const std::string& path);  // at a path where nothing is
    const char* refusal;                       // what the reader's refusal says
};

inline const std::vector<PlantedFile>& planted_files() {
    static const std::vector<PlantedFile> all = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "not a regular file"},
        {"a sparse file of 2 GiB",
         [](const std::string& p) {
             common::files::write_atomic(p, "");
             ASSERT_EQ(::truncate(p.c_str(), off_t{2} << 30), 0);
         },
         "refused unread"},
    };
    return all;
}

}  // namespace test_support
