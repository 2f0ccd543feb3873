// Shared helpers of the partition reader tests: a scratch directory, a shell
// runner for the real partitioning tools, their reports parsed into byte
// ranges, and a log capture for the reader's warnings.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libblock/block_part.h"

// One partition as a tool or the reader reports it, in bytes.
struct part_span {
    int num = 0;  // the tool's partition number (0 for the reader)
    int64_t start = 0;
    int64_t size = 0;
    std::string name;
    std::string kind;  // sfdisk: type byte in hex; parted: "free" for free space
    bool operator==(const part_span& o) const { return start == o.start && size == o.size; }
};

inline std::ostream& operator<<(std::ostream& os, const part_span& s) {
    return os << "{" << s.start << "+" << s.size << " '" << s.name << "'}";
}

// The reader's warnings come with its verbose trace around them.
struct log_capture : qztest::log_capture {
    log_capture() : qztest::log_capture(LOG2_VERB) {}
};

class PartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The open and scan traces of every case would bury the failures.
        (void)log2_set_level(nullptr, "warn");
        (void)bd_init();
        char tmpl[] = "/tmp/qz_part_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }

    // Runs a shell command with IMG set to the image path; its standard
    // output. Fails the test (with the standard error) on a non-zero exit.
    std::string sh(const std::string& img, const std::string& cmd) {
        std::string err = path("stderr.txt");
        std::string full = "IMG='" + img + "'; export IMG; (" + cmd + ") 2>'" + err + "'";
        std::string out;
        FILE* p = ::popen(full.c_str(), "r");
        if (p == nullptr) {
            ADD_FAILURE() << "popen failed: " << cmd;
            return out;
        }
        std::array<char, 4096> buf{};
        size_t n = 0;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        int st = ::pclose(p);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::ifstream in(err);
            std::stringstream ss;
            ss << in.rdbuf();
            ADD_FAILURE() << "command failed (" << st << "): " << cmd << "\n" << ss.str();
        }
        return out;
    }

    // A sparse image of the given size.
    std::string image(const std::string& leaf, int64_t size) {
        std::string p = path(leaf);
        std::filesystem::remove(p);
        std::ofstream(p, std::ios::binary).close();
        std::filesystem::resize_file(p, static_cast<uintmax_t>(size));
        return p;
    }

    // Overwrites bytes of a file in place.
    static void patch(const std::string& p, int64_t off, const std::vector<unsigned char>& bytes) {
        std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(f.good()) << p;
        f.seekp(off);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.good()) << p << " at " << off;
    }
    static std::vector<unsigned char> read_at(const std::string& p, int64_t off, size_t len) {
        std::ifstream f(p, std::ios::binary);
        f.seekg(off);
        std::vector<unsigned char> b(len);
        f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(len));
        return b;
    }
    static std::vector<unsigned char> le32(uint32_t v) {
        return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
                static_cast<unsigned char>(v >> 24)};
    }
    static std::vector<unsigned char> be32(uint32_t v) {
        return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    }

    // The reader's list, or a failed test.
    libpart_list scan(const std::string& name) {
        libpart_list list;
        std::array<char, LIBPART_MSG_SIZE> msg{};
        int rc = libpart_get(name.c_str(), &list, msg);
        EXPECT_EQ(rc, 0) << name << ": " << msg.data();
        EXPECT_EQ(list.count, list.entries.size());
        return list;
    }
    static std::vector<part_span> spans(const libpart_list& l) {
        std::vector<part_span> v;
        for (const libpart_entry& e : l.entries)
            v.push_back({0, static_cast<int64_t>(e.start) * l.sector_size, static_cast<int64_t>(e.count) * l.sector_size,
                         e.name, ""});
        return v;
    }

    // libpart_get_vol's answer: {rc, start, size, message}.
    struct vol_answer {
        int rc;
        int64_t start;
        int64_t size;
        std::string msg;
    };
    static vol_answer vol(const std::string& name, int idx) {
        libpart_vol v{-1, -1};
        std::array<char, LIBPART_MSG_SIZE> msg{};
        int rc = libpart_get_vol(name.c_str(), idx, &v, msg);
        return {rc, v.start, v.size, msg.data()};
    }

    // ---- Tool reports ---------------------------------------------------------------

    // `parted -m unit B print free`: partitions and free-space lines.
    static std::vector<part_span> parse_parted(const std::string& out) {
        static const std::regex line(R"(^(\d+):(\d+)B:(\d+)B:(\d+)B:([^:;]*)(?::([^:;]*))?.*;$)");
        std::vector<part_span> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (!std::regex_match(l, m, line)) continue;
            v.push_back({std::stoi(m[1]), std::stoll(m[2]), std::stoll(m[4]), m[6], m[5] == "free" ? "free" : ""});
        }
        return v;
    }
    // `sfdisk -J`: start and size in the table's own sectors, times unit.
    static std::vector<part_span> parse_sfdisk(const std::string& out, int64_t unit) {
        static const std::regex part(
            R"re("node":\s*"[^"]*?(\d+)",\s*"start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-f]+)")re");
        std::string flat = std::regex_replace(out, std::regex(R"(\s+)"), " ");
        std::vector<part_span> v;
        for (std::sregex_iterator it(flat.begin(), flat.end(), part), end; it != end; ++it) {
            const std::smatch& m = *it;
            v.push_back({std::stoi(m[1]), std::stoll(m[2]) * unit, std::stoll(m[3]) * unit, "", m[4]});
        }
        return v;
    }
    // `sgdisk -p`: the partition lines, with names.
    static std::vector<part_span> parse_sgdisk(const std::string& out) {
        static const std::regex line(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s+\S+\s+\S+\s+[0-9A-F]{4}\s\s(.*)$)");
        int64_t ss = 0;
        std::smatch m;
        if (std::regex_search(out, m, std::regex(R"(Sector size \(logical\): (\d+) bytes)"))) ss = std::stoll(m[1]);
        std::vector<part_span> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            if (!std::regex_match(l, m, line)) continue;
            int64_t first = std::stoll(m[2]);
            int64_t last = std::stoll(m[3]);
            v.push_back({std::stoi(m[1]), first * ss, (last - first + 1) * ss, m[4], ""});
        }
        return v;
    }

    std::string dir_;
};
